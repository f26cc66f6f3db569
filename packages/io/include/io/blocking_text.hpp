#pragma once
// co_await io::blocking_text(job): io::blocking, with a failure of the job itself (an
// exception it threw, or one of the pool's) handed back as its text. Cancellation still
// unwinds the caller.
#include <io/blocking.hpp>

#include <expected>
#include <string>

namespace io {

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking_text(F& job) {
  try {
    auto out = co_await blocking(job);
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace io
