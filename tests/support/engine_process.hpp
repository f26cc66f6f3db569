#pragma once
// Runs the real engine binary as a child with its own HOME, port and variables, and
// reads back its output, exit status and log.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A program of this build by its path below the build folder ("engine/zorvelle-engine-test"),
// found from the running program's own place. Test programs name no build folder in their
// code, so the objects of one build serve another through the compiler cache.
std::filesystem::path build_file(std::string_view below);

// A TCP port on 127.0.0.1 that is free and stays this process's own: it lies below the range
// the system hands out for outgoing connections and is held by a lock file until the process
// ends, so a parallel test can neither pick it nor take it before the engine binds it.
unsigned short free_port();

// The local runtime's fixed port, for what is about that port itself (under a FixedRuntimePort).
inline constexpr unsigned short kRuntimePort = 48500;

// The local runtime's port for this process: its fake runtime listens there, and the engines
// it runs (in process, and the ones EngineProcess starts through ZORVELLE_TEST_RUNTIME_PORT)
// reach the runtime there. A free_port() of its own, so tests that run a runtime run side by
// side; 48500 while a FixedRuntimePort lives.
unsigned short runtime_port();

// For what is about the runtime's fixed port itself: while it lives, runtime_port() is 48500
// and engines started meanwhile get no port seam. It holds the machine-wide runtime lock
// (/tmp/zorvelle-runtime.lock, also taken by bench/run and by hand with `flock`), unless the
// caller runs under that lock already.
class FixedRuntimePort {
 public:
  enum class Lock { take, held_by_caller };
  explicit FixedRuntimePort(Lock lock = Lock::take);
  ~FixedRuntimePort();
  FixedRuntimePort(const FixedRuntimePort&) = delete;
  FixedRuntimePort& operator=(const FixedRuntimePort&) = delete;

 private:
  int lock_fd_ = -1;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(unsigned short port);

// True when the process `pid` (anyone's) has ended, a zombie included, within `limit`.
bool process_ends(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is not there.
long status_kib(int pid, const char* field);

// A user to run the engine as, set in the child before exec.
struct RunAs {
  unsigned uid = 0, gid = 0;
};

// `nobody` when this process runs as root (to which no file mode says no), else nothing:
// the engine then runs as this process's own user.
std::optional<RunAs> unprivileged_user();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class EngineProcess {
 public:
  // Starts `binary args...` with HOME=home, USERPROFILE unset, and `env` on top; as `user`
  // when given (only root may).
  EngineProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
                const std::filesystem::path& home, const std::map<std::string, std::string>& env = {},
                std::optional<RunAs> user = std::nullopt);
  ~EngineProcess();  // kills a child still running
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; nothing when it did not end in time.
  std::optional<RunResult> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();

 private:
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::optional<RunResult> result_;
  std::filesystem::path staged_;   // the folder another user runs the program from, if any
  std::filesystem::path reports_;  // where its sanitizer reports are moved once it has ended
};

// Runs to completion (a short command).
RunResult run_engine(const std::filesystem::path& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& home, const std::map<std::string, std::string>& env = {},
                     std::optional<RunAs> user = std::nullopt);

// Polls until `pred` holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts {
      0, 20'000'000
    };
    ::nanosleep(&ts, nullptr);
  }
  return pred();
}

std::string engine_log(const std::filesystem::path& home);
std::vector<std::string> log_lines(const std::filesystem::path& home);

}  // namespace test_support
