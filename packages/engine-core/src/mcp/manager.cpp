/*
 * Runs the configured local MCP servers as child processes and keeps them in step with the config
 * file. reconcile loads the file and, under table_mu_, stops servers whose entry is gone,
 * disabled, changed or named for restart, then starts the missing ones. start_server spawns the
 * process, registers its group in groups_ and launches the coroutines that read its output, watch
 * its exit and run the handshake. Edits load, change and save the file under edit_mu_, then
 * reconcile through config_changed, but only once something has started the servers. shutdown
 * kills every registered group and turns later starts away.
 */
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/mcp/client.hpp>

#include <io/blocking.hpp>
#include <io/orphans.hpp>
#include <io/process.hpp>
#include <io/task.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace engine_core::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Log name for errors of the first reconcile, kept apart from any server's own log.
constexpr std::string_view kControlLog = "mcp";

// Callable for io::blocking, so kill_tree's subprocess is waited on off the coroutine.
struct KillTree {
  std::uint32_t pgid;
  void operator()() const { kill_tree(pgid); }
};

// True when the latch went up within `limit`.
asio::awaitable<bool> wait_for(io::Latch& latch, std::chrono::milliseconds limit) {
  if (latch.raised()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // The awaitable operator returns a variant whose index tells which finished first: 0 is the
  // latch, 1 the timer.
  auto r = co_await (latch.wait() || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// For the log only: args with a space are quoted and env values are left out. Example: "npx", args
// {"-y", "my server"}, env {TOKEN} gives `npx -y "my server"  (env: TOKEN)`.
std::string command_line(const McpServerConfig& c) {
  std::string line = c.command;
  for (const auto& a : c.args) {
    line += ' ';
    if (a.find(' ') != std::string::npos)
      line += '"' + a + '"';
    else
      line += a;
  }
  if (!c.env.empty()) {
    std::string names;
    for (const auto& [k, v] : c.env) names += (names.empty() ? "" : ", ") + k;
    line += "  (env: " + names + ")";
  }
  return line;
}

// Working directory when the config gives none: USERPROFILE, then HOME, then ".".
fs::path home_folder() {
  for (const char* var : {"USERPROFILE", "HOME"})
    if (const char* v = std::getenv(var)) return v;
  return ".";
}

// An empty optional becomes null rather than a missing key, so every row has the same keys.
nlohmann::ordered_json optional_json(const auto& v) {
  if (!v) return nullptr;
  return *v;
}

// Applied before saving: a padded command is trimmed and env entries with a blank name are
// dropped.
McpServerConfig cleaned(McpServerConfig c) {
  c.command = std::string(text::trim(c.command));
  std::erase_if(c.env, [](const auto& kv) { return text::trim(kv.first).empty(); });
  return c;
}

// A running server's tools as the tool list shows them.
struct ToolSource {
  std::string server;
  std::optional<std::string> project_folder;
  ToolList tools;
};

std::string dump_text(const auto& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// {"tools": rows}, sorted by server and then tool name, written row by row: no row is kept
// as a value longer than it takes to write it.
struct RowsJob {
  std::shared_ptr<std::vector<ToolSource>> sources;
  std::string operator()() const {
    // The pairs point into *sources, which the job's shared_ptr keeps alive while they are used.
    std::vector<std::pair<const ToolSource*, const Tool*>> order;
    for (const auto& s : *sources)
      for (const auto& t : s.tools) order.emplace_back(&s, &t);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.first->server != b.first->server) return a.first->server < b.first->server;
      return a.second->name < b.second->name;
    });
    // The envelope is written by hand so only one row exists as a JSON value at a time.
    std::string out = R"({"tools":[)";
    bool first = true;
    for (const auto& [s, t] : order) {
      nlohmann::json row = {{"name", t->name}, {"server", s->server}};
      if (t->description) row["description"] = *t->description;
      if (t->input_schema) row["inputSchema"] = *t->input_schema;
      if (s->project_folder) row["projectFolder"] = *s->project_folder;
      if (!first) out += ',';
      first = false;
      out += dump_text(row);
    }
    out += "]}";
    // The lists' last copies may be these: they go here, on the pool.
    sources->clear();
    return out;
  }
};

struct ListJob {
  std::shared_ptr<ServerList> list;
  std::string operator()() const {
    auto text = dump_text(to_json(*list));
    // Clears through the shared pointer, so the rows are freed in this call whatever copies of the
    // job exist.
    list->servers.clear();
    return text;
  }
};

}  // namespace

// The leading "-" makes kill signal the whole process group, "--" keeps it from reading as an
// option; the result is ignored.
void kill_tree(std::uint32_t pgid) {
  (void)io::run_capture({"kill", "-9", "--", "-" + std::to_string(pgid)});
}

ServerState Server::snapshot() const {
  std::lock_guard g(state_mu);
  return state;
}

nlohmann::ordered_json to_json(const Tool& t) {
  nlohmann::ordered_json o = {{"name", t.name}};
  if (t.description) o["description"] = *t.description;
  if (t.input_schema) o["inputSchema"] = nlohmann::ordered_json(*t.input_schema);
  return o;
}

nlohmann::ordered_json to_json(const ServerList& list) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : list.servers) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["name"] = row.name;
    r["config"] = to_json(row.config);
    r["status"] = row.status;
    // live is empty for stopped and disabled servers, and each of the fields below is then null.
    const ServerState* s = row.live ? &*row.live : nullptr;
    r["error"] = s ? optional_json(s->error) : nullptr;
    r["pid"] = s ? optional_json(s->pid) : nullptr;
    r["startedAt"] = s ? optional_json(s->started_at) : nullptr;
    r["serverName"] = s ? optional_json(s->server_name) : nullptr;
    r["serverVersion"] = s ? optional_json(s->server_version) : nullptr;
    auto tools = nlohmann::ordered_json::array();
    if (s)
      for (const auto& t : s->tools) tools.push_back(to_json(t));
    r["tools"] = std::move(tools);
    rows.push_back(std::move(r));
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["path"] = list.path;
  o["error"] = optional_json(list.error);
  o["servers"] = std::move(rows);
  return o;
}

Mcp::Mcp(fs::path path, events::EventBus events, std::string version, Settings settings)
    : path_(std::move(path)), events_(std::move(events)), version_(std::move(version)), settings_(settings) {}

// The config lives at mcp.json in paths::home().
std::shared_ptr<Mcp> Mcp::create(events::EventBus events, std::string version, Settings settings) {
  return with_path(paths::home() / "mcp.json", std::move(events), std::move(version), settings);
}

std::shared_ptr<Mcp> Mcp::with_path(fs::path config_path, events::EventBus events, std::string version,
                                    Settings settings) {
  return std::make_shared<Mcp>(std::move(config_path), std::move(events), std::move(version), settings);
}

void Mcp::append_log(std::string_view name, std::string_view stream, std::string text, std::size_t dropped) {
  logs_.append(events_, name, stream, std::move(text), dropped);
}

void Mcp::changed() const { events_.emit("mcp.changed", nlohmann::json::object()); }

// Once left, shutdown no longer kills this group.
void Mcp::leave_group(std::uint32_t pgid) {
  std::lock_guard g(groups_mu_);
  groups_.erase(pgid);
}

void Mcp::shutdown() {
  std::map<std::uint32_t, std::weak_ptr<Server>> live;
  {
    std::lock_guard g(groups_mu_);
    // A start still under way (a reload) ends its own server from here on.
    closed_ = true;
    // Copied so the kills and waits run without the lock.
    live = groups_;
  }
  for (auto& [pgid, weak] : live) {
    if (auto server = weak.lock()) server->stop.store(true);
    // The group is killed even when the Server record is gone: only the pgid is needed.
    kill_tree(pgid);
  }
  // Until each leader has ended, so that what escaped its group has come back to the engine.
  for (auto& [pgid, weak] : live) (void)io::exited_within(static_cast<pid_t>(pgid), settings_.stop_grace);
}

std::shared_ptr<Server> Mcp::start_server(const asio::any_io_executor& ex, std::string name,
                                          McpServerConfig config) {
  auto server = std::make_shared<Server>(std::move(config));
  const auto& c = server->config;
  // The stop check, the spawn and the group's entry as one step: the engine's last sweep
  // (shutdown) either finds this group or no process is started. A spawn still under way
  // when the engine exits would leave a server that nobody ends.
  std::unique_lock groups(groups_mu_);
  // After shutdown the caller gets a record already stopped and exited, so waits on `exited`
  // return at once.
  if (closed_) {
    server->stop.store(true);
    {
      std::lock_guard g(server->state_mu);
      server->state.status = "stopped";
    }
    server->exited.raise();
    return server;
  }
  append_log(name, "system", "Starting: " + command_line(c));
  // Records the error and raises `exited`, so stop_server returns at once for a server that never
  // ran; groups_mu_ is still held.
  auto fail = [&](std::string message) {
    append_log(name, "system", message);
    {
      std::lock_guard g(server->state_mu);
      server->state.status = "error";
      server->state.error = std::move(message);
    }
    server->exited.raise();
    return server;
  };
  std::string command(text::trim(c.command));
  // An entry with a "url" but no command gets its own message.
  if (command.empty())
    return fail(c.other.contains("url")
                    ? "Remote (URL) MCP servers are not supported yet. Only local command servers can run."
                    : "Command is empty.");
  io::PipedOptions opts;
  opts.argv.push_back(command);
  opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
  opts.env_overrides = c.env;
  std::string cwd = c.cwd ? std::string(text::trim(*c.cwd)) : std::string();
  // A blank or whitespace cwd falls back to the home folder.
  opts.cwd = cwd.empty() ? home_folder() : fs::path(cwd);
  auto spawned = io::spawn_piped(ex, opts);
  if (!spawned) return fail(fmt::format("Could not start '{}': {}", command, spawned.error()));

  // The pid doubles as the group id: it keys groups_, and kill_tree and io::exited_within take it.
  auto pid = static_cast<std::uint32_t>(spawned->child->pid());
  {
    std::lock_guard g(server->state_mu);
    server->state.pid = pid;
    server->state.started_at = now_ms();
  }
  // Registered before the unlock, so shutdown's sweep cannot miss a spawned process.
  groups_[pid] = server;
  groups.unlock();
  // Nobody else holds the record yet.
  server->writer = std::move(spawned->in);
  // Each coroutine holds the Mcp alive until it ends.
  auto self = shared_from_this();
  // The reader's handle goes to watch_exit, which receives it with the child.
  auto reader = io::spawn(ex, read_stdout(self, name, server, std::move(spawned->out)), "mcp stdout reader");
  io::spawn(ex, read_stderr(self, name, std::move(spawned->err)), "mcp stderr reader");
  io::spawn(ex, watch_exit(self, name, server, std::move(spawned->child), std::move(reader)), "mcp exit watcher");
  io::spawn(ex, initialize(self, name, server), "mcp handshake");
  return server;
}

asio::awaitable<void> Mcp::stop_server(std::string name, std::shared_ptr<Server> server) {
  // Set before anything else, even when the server has already exited.
  server->stop.store(true);
  if (server->exited.raised()) co_return;
  append_log(name, "system", "Stopping\u2026");
  {
    // A write stuck on a server that stopped reading must not hold the stop: after the
    // bound the kill below ends it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(settings_.writer_wait);
    auto got = co_await (server->writer_mu.lock() || timer.async_wait(asio::use_awaitable));
    // Only when the writer lock was won is the input stream dropped; on timeout it is left to the
    // kill.
    if (got.index() == 0) server->writer.reset();
  }
  // The server gets stop_grace to exit by itself before its group is killed.
  if (co_await wait_for(server->exited, settings_.stop_grace)) co_return;
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard g(server->state_mu);
    pid = server->state.pid;
  }
  // No pid means the spawn never happened and there is no group to kill.
  if (pid) {
    KillTree kill{*pid};
    co_await io::blocking(kill);
  }
  (void)co_await wait_for(server->exited, settings_.kill_grace);
}

asio::awaitable<Result<void>> Mcp::reconcile(std::optional<std::string> restart_name) {
  // A load error returns before any server is stopped.
  auto file = load(path_);
  if (!file) co_return std::unexpected(file.error());
  auto ex = co_await asio::this_coro::executor;
  auto guard = co_await table_mu_.lock();
  // Names are copied first because the loop erases from servers_.
  std::vector<std::string> names;
  for (const auto& [name, s] : servers_) names.push_back(name);
  for (const auto& name : names) {
    auto it = servers_.find(name);
    auto conf = file->servers.find(name);
    // Example: a server whose args changed fails the == test, is stopped here, and is started with
    // the new config below because its name is gone.
    bool stop = conf == file->servers.end() || conf->second.disabled ||
                !(conf->second == it->second->config) || (restart_name && *restart_name == name);
    if (!stop) continue;
    auto server = std::move(it->second);
    servers_.erase(it);
    // Stops run one by one with table_mu_ held, so list, tool_rows and find wait until they
    // finish.
    co_await stop_server(name, std::move(server));
  }
  for (const auto& [name, conf] : file->servers)
    if (!conf.disabled && !servers_.contains(name)) servers_[name] = start_server(ex, name, conf);
  guard.release();
  changed();
  co_return Result<void>{};
}

asio::awaitable<void> Mcp::ensure_started() {
  // Only the first caller reconciles; later callers return at once, even while that first
  // reconcile is still running.
  if (started_.exchange(true)) co_return;
  auto done = co_await reconcile(std::nullopt);
  if (!done) append_log(kControlLog, "system", done.error());
}

asio::awaitable<Result<void>> Mcp::config_changed(std::optional<std::string> name) {
  // Before the first start only listeners are told; ensure_started later reads the saved file.
  if (!started_.load()) {
    changed();
    co_return Result<void>{};
  }
  co_return co_await reconcile(std::move(name));
}

asio::awaitable<ServerList> Mcp::list() {
  co_await ensure_started();
  auto guard = co_await table_mu_.lock();
  ServerList out;
  out.path = path_.string();
  auto file = load(path_);
  if (file) {
    for (const auto& [name, conf] : file->servers) {
      // An enabled server with no running record shows as "stopped".
      ServerRow row{name, conf, "stopped", std::nullopt};
      if (conf.disabled) {
        row.status = "disabled";
      } else if (auto it = servers_.find(name); it != servers_.end()) {
        row.live = it->second->snapshot();
        row.status = row.live->status;
      }
      out.servers.push_back(std::move(row));
    }
  } else {
    // With the file unreadable, rows come from the running table, with the load error in the list.
    out.error = file.error();
    for (const auto& [name, server] : servers_) {
      // The empty status is replaced by the live one on the next line.
      ServerRow row{name, server->config, "", server->snapshot()};
      row.status = row.live->status;
      out.servers.push_back(std::move(row));
    }
  }
  co_return out;
}

asio::awaitable<std::string> Mcp::list_text() {
  ListJob job{std::make_shared<ServerList>(co_await list())};
  auto text = co_await io::blocking(job);
  co_return text;
}

asio::awaitable<std::string> Mcp::tool_rows() {
  co_await ensure_started();
  // Only the lists are taken under the locks (each a shared copy); the rows are made on
  // the pool.
  auto job = RowsJob{std::make_shared<std::vector<ToolSource>>()};
  {
    auto guard = co_await table_mu_.lock();
    for (const auto& [name, server] : servers_) {
      std::lock_guard g(server->state_mu);
      // Only running servers contribute tools.
      if (server->state.status != "running") continue;
      ToolSource source{name, std::nullopt, server->state.tools};
      // projectFolder is taken from the config's other members when it is a string.
      auto folder = server->config.other.find("projectFolder");
      if (folder != server->config.other.end() && folder->second.is_string())
        source.project_folder = folder->second.get<std::string>();
      job.sources->push_back(std::move(source));
    }
  }
  auto text = co_await io::blocking(job);
  co_return text;
}

namespace {
ChangeError refused(std::string message) { return ChangeError{std::move(message)}; }
// The flag marks errors where the file was not saved.
ChangeError unsaved(std::string message) { return ChangeError{std::move(message), true}; }
// What the servers made of a change already saved.
Change<void> applied(Result<void> done) {
  // The file is already saved here, so a reconcile failure is reported as refused, not unsaved.
  if (!done) return std::unexpected(refused(std::move(done.error())));
  return {};
}
}  // namespace

asio::awaitable<Change<void>> Mcp::save_server(std::string raw_name, McpServerConfig config,
                                               std::optional<std::string> original_name) {
  std::string name(text::trim(raw_name));
  if (auto ok = validate_name(name); !ok) co_return std::unexpected(refused(std::move(ok.error())));
  {
    auto edit = co_await edit_mu_.lock();
    auto file = load(path_);
    if (!file) co_return std::unexpected(refused(std::move(file.error())));
    // Keeping the same name overwrites the entry; a new name or a rename needs a free name, and a
    // rename drops the old entry.
    bool replaces = original_name && *original_name == name;
    if (!replaces) {
      if (file->servers.contains(name))
        co_return std::unexpected(refused(fmt::format("A server named '{}' already exists.", name)));
      if (original_name) file->servers.erase(*original_name);
    }
    file->servers.insert_or_assign(name, cleaned(std::move(config)));
    if (auto saved = save(path_, *file); !saved) co_return std::unexpected(unsaved(std::move(saved.error())));
    // Logs follow the rename only once the file is saved.
    if (!replaces && original_name) logs_.rename(*original_name, name);
  }
  // Passing the name restarts this server even if its config did not change; a renamed server's
  // old entry is gone, so it stops.
  co_return applied(co_await config_changed(name));
}

asio::awaitable<Change<void>> Mcp::remove_server(std::string name) {
  {
    auto edit = co_await edit_mu_.lock();
    auto file = load(path_);
    if (!file) co_return std::unexpected(refused(std::move(file.error())));
    // Erasing an absent name changes nothing, but the file is still saved and reconciled.
    file->servers.erase(name);
    if (auto saved = save(path_, *file); !saved) co_return std::unexpected(unsaved(std::move(saved.error())));
  }
  auto done = co_await config_changed(std::nullopt);
  // On a reconcile failure the logs are kept.
  if (!done) co_return applied(std::move(done));
  logs_.clear(name);
  co_return Change<void>{};
}

asio::awaitable<Change<void>> Mcp::set_enabled(std::string name, bool enabled) {
  {
    auto edit = co_await edit_mu_.lock();
    auto file = load(path_);
    if (!file) co_return std::unexpected(refused(std::move(file.error())));
    auto it = file->servers.find(name);
    if (it == file->servers.end()) co_return std::unexpected(refused("Server not found."));
    // Only the flag changes; the reconcile stops or starts the server.
    it->second.disabled = !enabled;
    if (auto saved = save(path_, *file); !saved) co_return std::unexpected(unsaved(std::move(saved.error())));
  }
  co_return applied(co_await config_changed(std::nullopt));
}

asio::awaitable<Result<void>> Mcp::restart(std::string name) {
  // Marked started so a later ensure_started does not reconcile again.
  started_.store(true, std::memory_order_release);
  co_return co_await reconcile(std::move(name));
}

asio::awaitable<Result<void>> Mcp::reload() {
  started_.store(true, std::memory_order_release);
  co_return co_await reconcile(std::nullopt);
}

asio::awaitable<Change<ImportResult>> Mcp::import(std::string pasted) {
  namespace strict = active_model::strict;
  auto tree = strict::parse(text::trim(pasted), kMaxJsonDepth);
  if (!tree) co_return std::unexpected(refused(fmt::format("Not valid JSON: {}", tree.error())));
  // The later of two equal keys counts.
  auto member = [](const strict::Node& obj, std::string_view key) -> const strict::Node* {
    const strict::Node* found = nullptr;
    for (std::size_t m = 0; m < obj.keys.size(); ++m)
      if (obj.keys[m] == key) found = &obj.items[m];
    return found;
  };
  // The servers are taken from "mcpServers", else "servers", else the whole pasted object.
  const strict::Node* chosen = &*tree;
  if (tree->is_object()) {
    if (auto* s = member(*tree, "mcpServers"))
      chosen = s;
    else if (auto* s2 = member(*tree, "servers"))
      chosen = s2;
  }
  if (!chosen->is_object()) co_return std::unexpected(refused("Expected an object of servers."));
  // A top-level "command" means one server pasted without a name.
  if (member(*chosen, "command"))
    co_return std::unexpected(
        refused("This looks like a single server. Wrap it with a name: { \"my-server\": { \u2026 } }"));
  // The map keeps the last of a name given twice and adds in name order.
  std::map<std::string, const strict::Node*> members;
  for (std::size_t m = 0; m < chosen->keys.size(); ++m)
    members.insert_or_assign(chosen->keys[m], &chosen->items[m]);

  ImportResult result;
  {
    auto edit = co_await edit_mu_.lock();
    auto file = load(path_);
    if (!file) co_return std::unexpected(refused(std::move(file.error())));
    for (const auto& [name, node] : members) {
      McpServerConfig c;
      if (auto read = read_into(c, *node); !read)
        co_return std::unexpected(refused(fmt::format("'{}': {}", name, read.error())));
      // Invalid and already present names are skipped, not refused.
      if (!validate_name(name) || file->servers.contains(name)) {
        result.skipped.push_back(name);
        continue;
      }
      file->servers.emplace(name, std::move(c));
      result.added.push_back(name);
    }
    // Nothing added: the file is neither saved nor reconciled.
    if (result.added.empty()) co_return result;
    if (auto saved = save(path_, *file); !saved) co_return std::unexpected(unsaved(std::move(saved.error())));
  }
  // The file is saved by now, so a reconcile failure is refused, not unsaved.
  if (auto done = co_await config_changed(std::nullopt); !done)
    co_return std::unexpected(refused(std::move(done.error())));
  co_return result;
}

asio::awaitable<std::shared_ptr<Server>> Mcp::find(std::string name) {
  auto guard = co_await table_mu_.lock();
  auto it = servers_.find(name);
  // nullptr when no server of that name is in the running table.
  co_return it == servers_.end() ? nullptr : it->second;
}

}  // namespace engine_core::mcp
