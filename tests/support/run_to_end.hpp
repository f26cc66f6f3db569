#pragma once
// A coroutine run to its end on an I/O context of its own; its result or its exception.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

template <class T>
T run_to_end(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(coro), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace test_support
