#pragma once
// Noticing a child's exit as it happens, without parking a blocking-pool thread for the
// child's whole life and without keeping the caller's event loop busy.
#include <chrono>
#include <functional>

#include <sys/types.h>

namespace io {

// Calls `fn` once the process `pid` (a child of ours, not yet reaped) has exited; it is not
// reaped here. `fn` runs exactly once, on a watcher thread of the process (keep it short):
// when a pidfd says so, or without one when a look every quarter second finds it exited
// (or no longer ours to wait for); at once on the watcher thread, should its event loop
// refuse the pidfd.
void when_exited(pid_t pid, std::function<void()> fn);

}  // namespace io

namespace io {

// Calls `on_signal` at every SIGCHLD and `on_round` every `round`, both on the watcher
// thread (keep them short). Meant to be called once.
void watch_children(std::function<void()> on_signal, std::function<void()> on_round,
                    std::chrono::milliseconds round);

}  // namespace io
