#pragma once
// Runs one awaitable to its end on a fresh I/O context on the calling thread and gives its
// result (or throws its exception). Header-only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace test_support {

template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future);
  ctx.run();
  return result.get();
}

}  // namespace test_support
