#pragma once
// The MCP manager: the servers the user lists in mcp.json, each a child process of the
// engine started on first use, spoken with over JSON-RPC on its standard streams.
#include <engine_core/host/events.hpp>
#include <engine_core/mcp/bounds.hpp>
#include <engine_core/mcp/config.hpp>
#include <engine_core/mcp/logs.hpp>

#include <io/async_mutex.hpp>
#include <io/latch.hpp>
#include <io/oneshot.hpp>
#include <io/piped_child.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine_core::mcp {

struct Settings {
  std::chrono::milliseconds stop_grace{1500};   // after stdin is closed, before the kill
  std::chrono::milliseconds kill_grace{5000};   // after the kill
  std::chrono::milliseconds writer_wait{1500};  // for a write in progress when stopping
  std::chrono::milliseconds initialize_timeout{90'000};
  std::chrono::milliseconds list_timeout{30'000};
  std::chrono::milliseconds call_timeout{300'000};
  // A tool call waits out a server's start by looking this often, this far apart.
  int start_checks = 360;
  std::chrono::milliseconds start_poll{250};
};

// Bounds on what a server may send: a longer stdout line counts as no JSON object, a
// longer stderr line is kept as the log stores it.
inline constexpr std::size_t kMaxStdoutLine = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxStderrLine = kLogTextBytes + 1;
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr int kMaxToolPages = 20;
// What one server may list: more would cost every app the engine's memory and time.
inline constexpr std::size_t kMaxTools = 2000;
inline constexpr std::size_t kMaxToolBytes = 8 * 1024 * 1024;  // names, descriptions and schemas

struct ServerState {
  std::string status = "starting";  // "starting", "running", "stopped", "error"
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  ToolList tools;
};

// A request's outcome: the `result`, or an error text.
using Outcome = std::expected<nlohmann::json, std::string>;

// Why a request got no result: the words for the log and the caller, and whether its answer
// was longer than the request takes. The flag, not the words, decides: a server's own
// error may say anything.
struct RequestError {
  std::string message;
  bool over_bound = false;
};
// A request's result, with the share of the message budget its message holds until it goes.
struct Reply {
  nlohmann::json result;
  std::shared_ptr<const BudgetShare> hold;
};
using Answer = std::expected<Reply, RequestError>;

// One started server. Shared by the servers table and the server's tasks.
struct Server {
  explicit Server(McpServerConfig c) : config(std::move(c)) {}
  const McpServerConfig config;

  mutable std::mutex state_mu;
  ServerState state;
  // Tool listings are numbered as they start; one ends by changing the state only when no
  // later one has changed it yet, so the newest listing's outcome stands whatever order
  // they end in (both under state_mu).
  std::uint64_t listings_started = 0, listing_applied = 0;
  ServerState snapshot() const;

  io::AsyncMutex writer_mu;
  std::optional<io::PipeWriter> writer;  // under writer_mu

  // A waiting request: its reply slot and the longest answer line it takes.
  struct Pending {
    io::OneShot<Answer>::Sender tx;
    std::size_t max_line = kMaxStdoutLine;
  };
  std::mutex pending_mu;
  std::map<std::uint64_t, Pending> pending;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stop{false};
  io::Latch exited;
};

struct ServerRow {
  std::string name;
  McpServerConfig config;
  std::string status;
  std::optional<ServerState> live;  // nothing for "disabled" and for a server without record
};

struct ServerList {
  std::string path;
  std::optional<std::string> error;
  std::vector<ServerRow> servers;
};
nlohmann::ordered_json to_json(const ServerList& list);
nlohmann::ordered_json to_json(const Tool& t);

struct ImportResult {
  std::vector<std::string> added, skipped;
};

// Ends a process group: `kill -9 -- -<pgid>`. Blocks; failures are ignored.
void kill_tree(std::uint32_t pgid);

class Mcp : public std::enable_shared_from_this<Mcp> {
 public:
  // For <data root>/mcp.json.
  static std::shared_ptr<Mcp> create(events::EventBus events, std::string version, Settings settings = {});
  static std::shared_ptr<Mcp> with_path(std::filesystem::path config_path, events::EventBus events,
                                        std::string version, Settings settings = {});

  const std::filesystem::path& config_path() const { return path_; }
  const std::string& version() const { return version_; }
  const Settings& settings() const { return settings_; }
  const events::EventBus& events() const { return events_; }

  // Logs.
  void append_log(std::string_view name, std::string_view stream, std::string text, std::size_t dropped = 0);
  std::vector<LogEntry> logs(std::string_view name) const { return logs_.lines(name); }
  void clear_logs(std::string_view name) { logs_.clear(name); }
  void changed() const;  // "mcp.changed"

  // Control.
  boost::asio::awaitable<void> ensure_started();
  boost::asio::awaitable<Result<void>> reconcile(std::optional<std::string> name);
  boost::asio::awaitable<Result<void>> config_changed(std::optional<std::string> name);
  std::shared_ptr<Server> start_server(const boost::asio::any_io_executor& ex, std::string name,
                                       McpServerConfig config);
  // Ends every live server's process group now, whoever holds the table.
  void shutdown();

  // The routes' operations.
  boost::asio::awaitable<ServerList> list();
  // The answers of the server list and the tool list as JSON text, built on the blocking
  // pool: they may hold every kept tool.
  boost::asio::awaitable<std::string> list_text();
  boost::asio::awaitable<std::string> tool_rows();
  boost::asio::awaitable<Change<void>> save_server(std::string name, McpServerConfig config,
                                                   std::optional<std::string> original_name);
  boost::asio::awaitable<Change<void>> remove_server(std::string name);
  boost::asio::awaitable<Change<void>> set_enabled(std::string name, bool enabled);
  boost::asio::awaitable<Result<void>> restart(std::string name);
  boost::asio::awaitable<Result<void>> reload();
  boost::asio::awaitable<Change<ImportResult>> import(std::string text);

  // The record running under `name`, if any (for tool calls).
  boost::asio::awaitable<std::shared_ptr<Server>> find(std::string name);

  // Live process groups: entered at spawn (once the manager has shut down, nothing is
  // spawned), left when the child is reaped.
  void leave_group(std::uint32_t pgid);

  const std::shared_ptr<MessageBudget>& budget() const { return budget_; }
  const std::shared_ptr<ToolLedger>& ledger() const { return ledger_; }

  Mcp(std::filesystem::path path, events::EventBus events, std::string version, Settings settings);

 private:
  boost::asio::awaitable<void> stop_server(std::string name, std::shared_ptr<Server> server);

  std::filesystem::path path_;
  events::EventBus events_;
  std::string version_;
  Settings settings_;
  io::AsyncMutex table_mu_;
  std::map<std::string, std::shared_ptr<Server>> servers_;  // under table_mu_
  io::AsyncMutex edit_mu_;                                  // load-change-save of the edits
  LogTable logs_;
  std::shared_ptr<MessageBudget> budget_ = std::make_shared<MessageBudget>(kMessageBudget);
  std::shared_ptr<ToolLedger> ledger_ = std::make_shared<ToolLedger>(kMaxAllTools, kMaxAllToolBytes);
  std::atomic<bool> started_{false};
  std::mutex groups_mu_;
  std::map<std::uint32_t, std::weak_ptr<Server>> groups_;  // under groups_mu_
  bool closed_ = false;                                    // under groups_mu_
};

}  // namespace engine_core::mcp
