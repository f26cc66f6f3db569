#pragma once
// co_await io::blocking(fn): runs fn on the blocking pool and resumes the caller on its
// own executor with fn's result (or exception).
#include <io/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace io {

template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The job is a named local, not a temporary of the co_await expression: g++ 12
  // destroys such a temporary twice, which double-releases whatever fn captured.
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  auto done = asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace io
