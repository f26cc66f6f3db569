#include <engine_core/common/files.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/runtime/runtime_port.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/host/process.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/storage/moving.hpp>

#include <http/client.hpp>
#include <io/task.hpp>
#include <io/blocking.hpp>
#include <io/child_exit.hpp>
#include <io/process.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::ollama {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "ollama-v0.35.1";
constexpr std::string_view kStoppedMessage =
    "The local runtime stopped right after starting. See ~/.zorvelle/engine/logs/ollama.log.";

bool regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string os_error(int err) { return std::strerror(err); }

using io::sleep_for;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Closes a descriptor however the start ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path runtime_dir() { return paths::engine_runtime_dir() / kFolderName; }

std::optional<fs::path> binary_in(const fs::path& folder) {
  // Asked by every local chat: the places are joined as text, and a path (whose every join
  // splits it into parts again) is made only for the one found.
  std::string place = folder.native();
  if (!place.empty() && place.back() != '/') place += '/';
  const auto base = place.size();
  for (std::string_view rest : {std::string_view("ollama"), std::string_view("bin/ollama")}) {
    place.resize(base);
    place += rest;
    if (regular_file(place)) return fs::path(std::move(place));
  }
  return std::nullopt;
}

fs::path log_path() { return paths::engine_dir() / "logs" / "ollama.log"; }

namespace {
std::atomic<std::uint16_t> runtime_port{kPort};
}  // namespace

std::uint16_t port() { return runtime_port.load(std::memory_order_relaxed); }

void set_port(std::uint16_t port) { runtime_port.store(port, std::memory_order_relaxed); }

std::string base_url() { return fmt::format("http://127.0.0.1:{}", port()); }

const http::Client& runtime_client() {
  static const http::Client client = *http::Client::builder().build();
  return client;
}

std::vector<fs::path> link_sources() {
  std::vector<fs::path> out{paths::home() / "runtime" / kFolderName};
  auto old_engine = paths::home() / "engine" / "runtime" / kFolderName;
  auto current = runtime_dir();
  if (!(process::is_under(old_engine, current) && process::is_under(current, old_engine)))
    out.push_back(old_engine);
  return out;
}

Result<void> link_tree(const fs::path& source, const fs::path& target) {
  if (auto err = files::create_dirs(target)) return std::unexpected(*err);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto& entry = *it;
    auto to = target / entry.path().filename();
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (auto r = link_tree(entry.path(), to); !r) return r;
      continue;
    }
    // link(2) does not follow a symbolic link: the link itself is linked.
    if (::link(entry.path().c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::optional<std::string> still_loaded(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return fmt::format("The local runtime kept {} in memory. Try again in a moment.", joined);
}

std::string log_tail(std::string_view log, std::size_t limit) {
  if (log.size() <= limit) return std::string(log);
  auto start = log.size() - limit;
  // Never begin inside a character.
  while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
  auto tail = log.substr(start);
  if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return std::string(tail);
}

// ---- the handle

bool Ollama::installed() const { return binary_in(runtime_dir()).has_value(); }

std::string Ollama::server_log() const {
  auto raw = files::read_text(log_path());
  return raw ? text::lossy_utf8(*raw) : std::string();
}

asio::awaitable<bool> Ollama::is_running() const {
  co_return co_await probes_.run([this] { return probe(); });
}

asio::awaitable<bool> Ollama::probe() const {
  http::ClientRequest req;
  req.url = base_url() + "/api/version";
  req.timeouts.overall = settings_.probe_timeout;
  auto res = co_await runtime_client().send(std::move(req));
  if (!res || res->status() < 200 || res->status() > 299) co_return false;
  // Read to its end, the answer leaves its connection for the next request.
  auto body = co_await res->read_all(64 * 1024);
  co_return true;
}

std::optional<pid_t> Ollama::child_pid() const {
  std::lock_guard g(slot_->mu);
  if (!slot_->child || slot_->child->status) return std::nullopt;
  return slot_->child->pid;
}

bool Ollama::ChildSlot::running_locked() {
  if (!child) return false;
  if (child->status) return false;
  auto status = io::try_wait_process(child->pid);
  if (!status) return true;
  if (*status < 0) return true;  // the state cannot be read: count it as running
  child->status = *status;
  return false;
}

Result<void> Ollama::spawn(const fs::path& binary) {
  auto models = paths::models_dir();
  if (auto err = files::create_dirs(models))
    return std::unexpected(fmt::format("Could not create the models folder: {}", *err));
  if (auto err = files::create_dirs(log_path().parent_path()))
    return std::unexpected(fmt::format("Could not create the logs folder: {}", *err));
  Fd out{::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0)
    return std::unexpected(fmt::format("Could not create the runtime log: {}", os_error(errno)));
  ::fchmod(out.fd, 0600);  // one left by an older version may be readable by all
  Fd err{::fcntl(out.fd, F_DUPFD_CLOEXEC, 3)};
  if (err.fd < 0) return std::unexpected(os_error(errno));

  io::SpawnOptions opts;
  opts.argv = {fs::absolute(binary).string(), "serve"};
  opts.cwd = fs::absolute(runtime_dir());
  opts.env_overrides = {
      {"OLLAMA_HOST", fmt::format("127.0.0.1:{}", port())},
      {"OLLAMA_MODELS", models.string()},
      {"OLLAMA_KEEP_ALIVE", "30m"},
      {"OLLAMA_VULKAN", "1"},
      {"OLLAMA_MAX_LOADED_MODELS", "3"},
      {"OLLAMA_NOPRUNE", "1"},
      {"LLAMA_ARG_CTX_CHECKPOINTS", "6"},
      {"LLAMA_ARG_CACHE_RAM", "2048"},
  };
  opts.stdout_fd = out.fd;
  opts.stderr_fd = err.fd;

  std::lock_guard g(slot_->mu);
  slot_->watched = false;
  if (slot_->running_locked()) {
    // An earlier child that never answered: end it and reap it, so no zombie stays behind.
    process::kill_process_tree(static_cast<std::uint32_t>(slot_->child->pid));
    io::wait_process(slot_->child->pid);
  }
  auto child = io::spawn_process(opts);
  if (!child) return std::unexpected(fmt::format("Could not start the local runtime: {}", child.error()));
  slot_->child = Child{child->pid, std::nullopt};
  return {};
}

asio::awaitable<Result<void>> Ollama::ensure_running() {
  // Nothing may start from the data folders while they move.
  if (storage::MOVING.load()) co_return std::unexpected(std::string(storage::kMovingMessage));
  // Every chat asks this first. While our own child answers there is nothing to start:
  // answer without queueing behind the start lock, so concurrent requests probe side by side.
  if (co_await is_running()) {
    if (slot_->watched.load()) co_return Result<void>{};
    std::lock_guard g(slot_->mu);
    if (slot_->running_locked()) co_return Result<void>{};
  }
  auto start = co_await start_lock_.lock();

  if (co_await is_running()) {
    {
      std::lock_guard g(slot_->mu);
      if (slot_->running_locked()) co_return Result<void>{};
    }
    // Something else listens on the port. A runtime left by an earlier engine is ours to
    // replace; any other server is used as it is.
    auto listener = co_await io::blocking([] { return process::listener_pid(port()); });
    if (!listener) co_return Result<void>{};
    auto exe = process::exe_of(*listener);
    if (!exe || !ascii_iequals(exe->stem().string(), "ollama")) co_return Result<void>{};
    ++generation_;
    co_await io::blocking([pid = *listener] { process::kill_process_tree(pid); });
    bool gone = false;
    for (int i = 0; i < settings_.stale_probes; ++i) {
      if (!co_await is_running()) {
        gone = true;
        break;
      }
      co_await sleep_for(settings_.probe_interval);
    }
    if (!gone) co_return Result<void>{};
  }

  auto binary = binary_in(runtime_dir());
  if (!binary) co_return std::unexpected(std::string("The local runtime is not installed."));
  ++generation_;
  auto spawned = co_await io::blocking([this, b = &*binary] { return spawn(*b); });
  if (!spawned) co_return std::unexpected(spawned.error());
  // Reaped as soon as it exits on its own, so it never lingers as a zombie. The watch runs
  // at once when the child cannot be watched; it is then asked after on every chat.
  if (auto pid = child_pid()) {
    {
      std::lock_guard g(slot_->mu);
      if (slot_->child && slot_->child->pid == *pid && !slot_->child->status) slot_->watched = true;
    }
    io::when_exited(*pid, [slot = slot_, pid = *pid] {
      std::lock_guard g(slot->mu);
      // A later start or a stop may have dealt with this child already.
      if (!slot->child || slot->child->pid != pid) return;
      slot->watched = false;
      (void)slot->running_locked();
    });
  }

  for (int i = 0; i < settings_.ready_probes; ++i) {
    co_await sleep_for(settings_.probe_interval);
    if (co_await is_running()) co_return Result<void>{};
    std::lock_guard g(slot_->mu);
    if (!slot_->running_locked()) co_return std::unexpected(std::string(kStoppedMessage));
  }
  co_return std::unexpected(std::string("The local runtime did not respond in time."));
}

void Ollama::stop() {
  std::lock_guard g(slot_->mu);
  slot_->watched = false;
  auto child = std::exchange(slot_->child, std::nullopt);
  if (!child || child->status) return;
  auto status = io::try_wait_process(child->pid);
  if (status && *status >= 0) return;
  process::kill_process_tree(static_cast<std::uint32_t>(child->pid));
  io::wait_process(child->pid);  // retries on EINTR
}

}  // namespace engine_core::ollama
