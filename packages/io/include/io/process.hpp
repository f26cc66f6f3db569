#pragma once
// Child processes. Every child starts with only descriptors 0-2 open (inherited sockets
// and files would otherwise outlive the engine in its children). All calls block: async
// callers run them through io::blocking.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace io {

struct SpawnOptions {
  std::vector<std::string> argv;                          // argv[0] is looked up in PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;               // working folder
  std::optional<std::map<std::string, std::string>> env;  // replaces the environment when set
  std::map<std::string, std::string> env_overrides;       // applied on top of the inherited environment
  std::optional<std::filesystem::path> output_file;       // stdout and stderr appended here; else /dev/null
  int stdin_fd = -1;            // an open descriptor the child gets as 0; else /dev/null
  int stdout_fd = -1;           // with stderr_fd: open descriptors the child gets as 1 and 2 (the caller
  int stderr_fd = -1;           // keeps and closes its own); together they win over output_file
  bool capture_stdout = false;  // stdout into a pipe (read by run_capture)
  bool new_process_group = false;
  // Left to run on its own (an app the engine opens): neither it nor what it starts is
  // ended when orphaned or at the engine's stop; they are only reaped when they exit.
  bool on_its_own = false;
};

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // when capture_stdout
};

std::expected<Child, std::string> spawn_process(const SpawnOptions& opts);

// Waits for the child and returns its exit status (128 + signal when killed).
int wait_process(pid_t pid);
// Exit status if the child has ended (and reaps it), nothing while it runs.
std::optional<int> try_wait_process(pid_t pid);

struct CapturedOutput {
  int status = -1;
  std::string out;
};

// Runs to the end, capturing standard output (standard error discarded). Nothing when
// the program cannot be started.
std::optional<CapturedOutput> run_capture(const std::vector<std::string>& argv);

// Runs to the end with standard output discarded, collecting standard error into `out`.
// The operating system's error text when the program cannot be started.
std::expected<CapturedOutput, std::string> run_collect_errors(const std::vector<std::string>& argv);

// Like run_capture, but gives up when the program has not ended and closed its output
// within `limit`: it is then killed with its process group and reaped, so a hung tool
// never piles up. Nothing when it cannot be started, timed out or reading failed.
std::optional<CapturedOutput> run_capture_within(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit);

}  // namespace io
