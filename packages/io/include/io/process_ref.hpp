#pragma once
// A process held by a pidfd taken while it was known to be ours (a child not yet reaped).
// Signals and waits through it reach that process or nothing: never a later process that
// was given the same pid after the first was reaped. Every call blocks briefly at most,
// except exited_within.
#include <chrono>
#include <optional>

#include <sys/types.h>

namespace io {

class ProcessRef {
 public:
  // Call while `pid` is a child of ours not yet reaped. Nothing when no pidfd can be had.
  static std::optional<ProcessRef> of_child(pid_t pid);
  ProcessRef(pid_t pid, int pidfd) : pid_(pid), fd_(pidfd) {}  // takes the pidfd
  ProcessRef(ProcessRef&& o) noexcept : pid_(o.pid_), fd_(o.fd_) { o.fd_ = -1; }
  ProcessRef& operator=(ProcessRef&& o) noexcept;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ~ProcessRef();

  pid_t pid() const { return pid_; }
  bool exited() const;
  bool exited_within(std::chrono::milliseconds limit) const;
  // SIGKILL to the process and, while it still runs, to each of its descendants, each
  // through a pidfd of its own taken while its parent was seen alive; leaves first.
  void kill_tree() const;

 private:
  pid_t pid_;
  int fd_;
};

}  // namespace io
