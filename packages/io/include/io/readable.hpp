#pragma once
// Waiting on the event loop for a descriptor the caller keeps (an inotify or epoll one).
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace io {

// Resumes once `fd` reads as ready (true) or `max` has passed (false). The descriptor stays
// the caller's and open; a cancelled wait ends with operation_aborted.
boost::asio::awaitable<bool> readable(int fd, std::chrono::milliseconds max);

}  // namespace io
