// Asio is compiled once here (BOOST_ASIO_SEPARATE_COMPILATION) so that other files only parse its
// declarations; this keeps builds on small machines in minutes.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
