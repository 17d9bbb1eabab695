// Beast is compiled once here (BOOST_BEAST_SEPARATE_COMPILATION) so that the server's files only
// parse its declarations.
#include <boost/beast/src.hpp>
