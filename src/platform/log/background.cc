#include "platform/log/background.h"

#include <exception>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/log/logger.h"

namespace platform {
namespace {

boost::asio::thread_pool& Pool() {
  // Never destroyed: the process ends without waiting for background work.
  static auto* pool = new boost::asio::thread_pool(
      std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace

void SpawnBackground(std::string name, std::function<Status()> work) {
  boost::asio::post(Pool(), [name = std::move(name), work = std::move(work)]() {
    try {
      Status status = work();
      if (!status) log::Print(status.error().text());
    } catch (const std::exception& e) {
      log::Print(name + ": " + e.what());
    } catch (...) {
      log::Print(name + ": unknown exception");
    }
  });
}

}  // namespace platform
