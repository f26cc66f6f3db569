#pragma once
// The local model runtime (Ollama): where its files are, starting it on demand as our
// child, probing it, stopping it, and the calls that list and unload its models.
#include <http/client.hpp>
#include <io/async_mutex.hpp>
#include <io/single_flight.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace engine_core::ollama {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kVersion = "v0.35.1";
inline constexpr std::uint16_t kPort = 48500;

// `<runtime dir>/ollama-v0.35.1`; moves with the custom data location.
std::filesystem::path runtime_dir();
// `<folder>/ollama`, else `<folder>/bin/ollama`: the first that is a regular file.
std::optional<std::filesystem::path> binary_in(const std::filesystem::path& folder);
// `<engine dir>/logs/ollama.log`: the runtime's output, emptied at every start.
std::filesystem::path log_path();
// "http://127.0.0.1:<port()>", no trailing slash.
std::string base_url();
// The client for the runtime's API, one for the process: its requests share kept-alive
// connections instead of opening one each.
const http::Client& runtime_client();
// Folders where an earlier engine may have left this runtime version.
std::vector<std::filesystem::path> link_sources();
// Mirrors `source` into `target` with hard links; the first failure ends the walk.
Result<void> link_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// "The local runtime kept {} in memory. Try again in a moment.", none for no names.
std::optional<std::string> still_loaded(const std::vector<std::string>& names);

// The last `limit` bytes of the log, starting at a character boundary and, when the
// tail holds a line break, just after its first one.
std::string log_tail(std::string_view log, std::size_t limit);

// How long the runtime gets to come up, and how an unload waits for memory to free.
struct Settings {
  std::chrono::milliseconds probe_timeout{800};
  std::chrono::milliseconds probe_interval{250};
  int ready_probes = 80;  // after a spawn
  int stale_probes = 40;  // after killing a stale runtime
  std::chrono::milliseconds unload_poll{250};
  std::chrono::milliseconds unload_deadline{10'000};  // per pass
};

// The runtime handle: one per engine, held in place in the engine state.
class Ollama {
 public:
  explicit Ollama(Settings settings = {}) : settings_(settings) {}
  Ollama(const Ollama&) = delete;
  Ollama& operator=(const Ollama&) = delete;

  const Settings& settings() const { return settings_; }

  // The runtime's program is in the runtime folder.
  bool installed() const;
  // The whole runtime log, invalid UTF-8 replaced; empty when it cannot be read.
  std::string server_log() const;
  // The runtime answers GET /api/version with a 2xx within the probe time-out. Callers that
  // come while a probe is out share its answer.
  boost::asio::awaitable<bool> is_running() const;
  // Counts the starts and replacements of the runtime: a change tells a caller that what
  // it read from the runtime before may be out of date.
  std::uint64_t generation() const { return generation_.load(); }
  // Starts the runtime unless something already answers; one start at a time.
  boost::asio::awaitable<Result<void>> ensure_running();
  // Ends our child's process tree and reaps it. Blocks: run it on the blocking pool.
  void stop();

  // The pid of our child while we hold one (tests, diagnostics).
  std::optional<pid_t> child_pid() const;

  std::atomic<bool> installing{false};

 private:
  struct Child {
    pid_t pid = -1;
    std::optional<int> status;  // once seen exited (and reaped)
  };
  // Shared with the watch that reaps a child as soon as it exits on its own.
  struct ChildSlot {
    std::mutex mu;
    std::optional<Child> child;
    // The child runs and the exit watch will say when it ends: no need to ask the system on
    // every chat. Set under `mu`; read without it.
    std::atomic<bool> watched{false};
    // Under `mu`: true while the child runs (or its state cannot be read); reaps it once ended.
    bool running_locked();
  };
  Result<void> spawn(const std::filesystem::path& binary);
  boost::asio::awaitable<bool> probe() const;

  Settings settings_;
  std::shared_ptr<ChildSlot> slot_ = std::make_shared<ChildSlot>();
  io::AsyncMutex start_lock_;
  mutable io::SingleFlight<bool> probes_;
  std::atomic<std::uint64_t> generation_{0};
};

// ---- models

struct LocalModel {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::optional<std::string> family;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization_level;
  bool loaded = false;
  std::optional<std::uint64_t> vram;  // only when loaded
};

struct LoadedModel {
  std::string name;
  std::uint64_t size_vram = 0;
};

// The "error" text of a runtime answer body, if it carries one.
std::optional<std::string> error_of(std::string_view body);

// Models on the runtime's disk with their loaded state; starts the runtime when needed.
boost::asio::awaitable<Result<std::vector<LocalModel>>> list_models(Ollama& ollama);
// Names of the loaded models; any failure gives an empty list. Never starts the runtime.
// Callers that come while a listing is out share its answer.
boost::asio::awaitable<std::vector<std::string>> loaded_models();
// Takes every loaded model out of memory. Never starts the runtime.
boost::asio::awaitable<Result<void>> unload(const Ollama& ollama);
// Takes the loaded models that are one of `targets` (":latest" ignored on both sides) out
// of memory; the names that left, as the runtime spells them. Never starts the runtime:
// when it is not running, nothing left.
boost::asio::awaitable<Result<std::vector<std::string>>> unload_named(const Ollama& ollama,
                                                                      std::vector<std::string> targets);
// Deletes a model; starts the runtime when needed.
boost::asio::awaitable<Result<void>> delete_model(Ollama& ollama, std::string name);

}  // namespace engine_core::ollama
