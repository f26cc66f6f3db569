#pragma once
// co_await io::blocking(fn): runs fn on the blocking pool and resumes the caller on its
// own executor with fn's result (or exception). A capturing fn must be a named local moved
// in: g++ 12 releases the captures of a lambda temporary in a co_await expression twice.
#include <io/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace io {

namespace detail {
// fn travels as a coroutine parameter, never as a lambda capture: with g++ 12 a capturing
// coroutine lambda handed to co_spawn released its captures twice.
template <class R, class F>
asio::awaitable<R> run_job(F fn) {
  co_return fn();
}
}  // namespace detail

template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = detail::run_job<R>(std::move(fn));
  auto done = asio::co_spawn(blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
  co_return co_await std::move(done);
}

}  // namespace io
