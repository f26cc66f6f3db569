#include <engine_core/host/process.hpp>
#include <engine_core/studio/studio.hpp>

#include <io/orphans.hpp>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace engine_core::studio {

namespace {

// Whether the child still runs (not yet reaped). A child that has ended is reaped here.
// One that is no longer ours (reaped elsewhere) counts as gone: its pid may belong to
// another process by now, which must not be killed.
bool still_running(pid_t pid) {
  for (;;) {
    int status = 0;
    auto r = io::reap_child(pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void end_child(io::Child& child) {
  if (child.pid > 0 && still_running(child.pid)) {
    process::kill_process_tree(static_cast<std::uint32_t>(child.pid));
    io::wait_process(child.pid);  // repeats when a signal interrupts it
  }
  if (child.stdout_fd >= 0) ::close(child.stdout_fd);
}

}  // namespace

SdServer::~SdServer() { stop(); }

void SdServer::hold(io::Child child) {
  std::lock_guard lock(mu_);
  if (child_) end_child(*child_);
  child_ = child;
}

void SdServer::stop() {
  // Held for the whole stop, the wait included: a stop that returns means no server runs.
  std::lock_guard lock(mu_);
  auto child = std::exchange(child_, std::nullopt);
  if (child) end_child(*child);
}

bool SdServer::holding() const {
  std::lock_guard lock(mu_);
  return child_.has_value();
}

}  // namespace engine_core::studio
