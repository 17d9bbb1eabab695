#pragma once

#include <boost/asio/awaitable.hpp>

namespace platform {

// The coroutine type of every request, layer and handler: it runs on the connection's task.
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace platform
