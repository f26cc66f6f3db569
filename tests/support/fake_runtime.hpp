#pragma once
// The fake local runtime (tests/support/fake_ollama.cpp) installed into a folder as
// `ollama` or `bin/ollama`, with its scenario and the reports it writes. Every test that
// runs it has a runtime port of its own (runtime_port()), where the engines it runs start it.
#include "engine_process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace test_support {

// The built fake runtime program.
std::filesystem::path fake_ollama_program();

// True while the process exists and is not a zombie.
bool process_alive(int pid);

// Lets go what the fake running on runtime_port() holds back ("hold_last", "hold_head").
void release_fake();

class FakeRuntime {
 public:
  // Copies the fake to `<folder>/ollama`, or `<folder>/bin/ollama` with `in_bin`, once the
  // runtime port can be bound.
  explicit FakeRuntime(std::filesystem::path folder,
                       const nlohmann::json& scenario = nlohmann::json::object(), bool in_bin = false);
  // Ends every process still running from the folder and every child the fake reported,
  // then waits until the runtime port can be bound again.
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  void set_scenario(const nlohmann::json& scenario);
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& program() const { return program_; }

  // One entry per start: {"pid", "ppid", "cwd", "args", "env", "inherited_fds", "child"}.
  std::vector<nlohmann::json> starts() const;
  // One entry per request: {"method", "target", "headers" (lower-case names), "body"}.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path folder_, program_;
};

// Waits until runtime_port() can be bound: nothing listens on it and no connection holds
// it as its own port (48500 lies in Linux's range for outgoing connections' ports, and a
// connection that used it blocks it for up to a minute after it closed). False when it
// still cannot be bound after 90 s.
bool runtime_port_free();

}  // namespace test_support
