#pragma once
// co_await io::blocking(fn): runs fn on the blocking pool and resumes the caller on its
// own executor with fn's result (or exception).
#include <io/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace io {

namespace detail {
template <class R, class F>
asio::awaitable<R> call_on_pool(F fn) {
  co_return fn();
}
}  // namespace detail

// g++ 12 may destroy a by-value coroutine argument made in a co_await expression twice
// (seen with a lambda holding a path), so `fn` must be trivially copyable: capture
// pointers and numbers, and keep what they point to alive in the caller across the await.
template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  static_assert(std::is_trivially_copyable_v<F>, "io::blocking: capture pointers, not owning objects");
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(blocking_pool().get_executor(), detail::call_on_pool<R>(std::move(fn)),
                        asio::use_awaitable);
}

}  // namespace io
