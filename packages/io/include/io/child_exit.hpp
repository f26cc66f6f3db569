#pragma once
// Waiting for a child's exit on the event loop, so no blocking-pool thread is parked for a
// child's whole life.
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

namespace io {

// Completes once the process `pid` (a child of ours, not yet reaped) has exited; it is not
// reaped here. Completes at once when it cannot be watched (already reaped, or no pidfd).
boost::asio::awaitable<void> exited(pid_t pid);

}  // namespace io
