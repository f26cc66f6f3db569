#pragma once
// co_await io::blocking(fn): runs fn on the blocking pool and resumes the caller on its
// own executor with fn's result (or exception).
#include <io/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace io {

namespace detail {
template <class R, class F>
asio::awaitable<R> call_on_pool(F fn) {
  co_return fn();
}
}  // namespace detail

// g++ 12 destroys an object with a destructor made inside a co_await expression twice
// (a lambda holding a path or a shared_ptr was freed twice). So fn is either a named
// callable passed as an lvalue (copied here, outside the caller's expression) or one that
// owns nothing (captures pointers and numbers only).
template <class F>
auto blocking(F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Fn>,
                "io::blocking: pass a named callable, or capture pointers and numbers only");
  using R = std::invoke_result_t<Fn&>;
  return asio::co_spawn(blocking_pool().get_executor(), detail::call_on_pool<R>(Fn(std::forward<F>(fn))),
                        asio::use_awaitable);
}

}  // namespace io
