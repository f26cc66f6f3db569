#include <engine_core/common/text.hpp>
#include <engine_core/mcp/client.hpp>

#include <io/blocking.hpp>
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace engine_core::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Deeper nesting than any real message: such a line counts as no object.
bool nesting_within(std::string_view s, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> string_member(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void fail_pending(Server& server, const std::string& why) {
  std::map<std::uint64_t, Server::Pending> taken;
  {
    std::lock_guard g(server.pending_mu);
    taken.swap(server.pending);
  }
  for (auto& [id, p] : taken) (void)p.tx.send(std::unexpected(RequestError{why}));
}

std::optional<io::OneShot<Answer>::Sender> take_pending(Server& server, std::uint64_t id) {
  std::lock_guard g(server.pending_mu);
  auto it = server.pending.find(id);
  if (it == server.pending.end()) return std::nullopt;
  auto tx = std::move(it->second.tx);
  server.pending.erase(it);
  return tx;
}

std::string over_bound_text() {
  return fmt::format(
      "The server lists more tools than the engine keeps (at most {} tools and {} MiB of names, descriptions "
      "and schemas).",
      kMaxTools, kMaxToolBytes / (1024 * 1024));
}

// Finds a message's top-level numeric id without building the message: a reader that
// keeps nothing but the id, and stops once it has it.
class IdPeek : public nlohmann::json_sax<json> {
 public:
  std::optional<std::uint64_t> id;
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && at_id_) {
      id = v;
      return false;
    }
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    return ++depth_ <= kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

std::optional<std::uint64_t> peek_id(std::string_view line) {
  IdPeek peek;
  json::sax_parse(line, &peek, json::input_format_t::json, false);
  return peek.id;
}

// One stdout line as the reader hands it to the loop: decoded, trimmed and parsed, or
// marked as an answer too long for the request that waits for it.
struct StdoutLine {
  std::string text;
  std::size_t dropped = 0;
  std::optional<json> msg;
  std::optional<std::uint64_t> oversized_answer;
};

std::function<void(std::size_t)>& line_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

StdoutLine digest(io::Line line, Server& server) {
  if (const auto& hook = line_hook()) hook(line.text.size());
  StdoutLine out;
  if (line.dropped > 0 && line.text.size() > kMaxStderrLine) {
    // Only what the log keeps is decoded; the rest is counted.
    line.dropped += line.text.size() - kMaxStderrLine;
    line.text.resize(kMaxStderrLine);
  }
  out.dropped = line.dropped;
  if (line.dropped == 0 && line.text.size() > kMaxToolBytes)
    if (auto id = peek_id(line.text)) {
      std::lock_guard g(server.pending_mu);
      auto it = server.pending.find(*id);
      if (it != server.pending.end() && line.text.size() > it->second.max_line) {
        // Never built: its message alone would take many times its size.
        out.oversized_answer = id;
        out.dropped = line.text.size() - kMaxStderrLine;
        line.text.resize(kMaxStderrLine);
      }
    }
  std::string decoded = text::lossy_utf8(line.text);
  out.text = std::string(text::trim(decoded));
  if (out.dropped > 0 || out.oversized_answer || out.text.empty()) return out;
  out.msg = parse_object_line(out.text);
  return out;
}

// Lines past this size are read into messages on the blocking pool, so that a server
// sending huge lines never holds up the requests served by the same event loop.
constexpr std::size_t kInlineLine = 64 * 1024;

struct DigestJob {
  std::shared_ptr<io::Line> line;  // shared, so that handing the job over copies no text
  Server* server;                  // the reader's own, alive until the job has ended
  StdoutLine operator()() const { return digest(std::move(*line), *server); }
};

json reply_to(const json& id, std::string_view method) {
  json msg = {{"id", id}, {"jsonrpc", "2.0"}};
  if (method == "ping")
    msg["result"] = json::object();
  else if (method == "roots/list")
    msg["result"] = {{"roots", json::array()}};
  else
    msg["error"] = {{"code", -32601}, {"message", fmt::format("Method not supported: {}", method)}};
  return msg;
}

void on_response(Server& server, const json& msg) {
  const auto& id = msg["id"];
  if (!id.is_number_unsigned()) return;
  auto tx = take_pending(server, id.get<std::uint64_t>());
  if (!tx) return;
  Answer outcome;
  if (auto err = msg.find("error"); err != msg.end()) {
    std::optional<std::string> text;
    if (err->is_object()) text = string_member(*err, "message");
    outcome = std::unexpected(RequestError{text.value_or("Unknown error")});
  } else if (auto result = msg.find("result"); result != msg.end()) {
    outcome = *result;
  } else {
    outcome = json(nullptr);
  }
  (void)tx->send(std::move(outcome));
}

std::string log_message(const json& msg) {
  json p = msg.contains("params") ? msg["params"] : json(nullptr);
  std::string level = p.is_object() ? string_member(p, "level").value_or("info") : "info";
  std::string data;
  if (p.is_object())
    if (auto d = p.find("data"); d != p.end()) data = d->is_string() ? d->get<std::string>() : compact(*d);
  return fmt::format("[{}] {}", level, data);
}

struct PendingEntry {
  PendingEntry(Server* s, std::uint64_t i) : server(s), id(i) {}
  Server* server;
  std::uint64_t id;
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    std::lock_guard g(server->pending_mu);
    server->pending.erase(id);
  }
};

std::string exit_text(const io::ExitStatus& s) {
  if (s.code) return std::to_string(*s.code);
  if (s.signal) return "signal";
  return s.wait_error;
}

asio::awaitable<void> write_whole(McpRef mcp, std::string name, ServerRef server, json msg,
                                  io::OneShot<Result<void>>::Sender done) {
  auto sent = co_await send_line(std::move(mcp), std::move(name), std::move(server), std::move(msg));
  (void)done.send(std::move(sent));
}

asio::awaitable<void> refresh_detached(McpRef mcp, std::string name, ServerRef server) {
  co_await refresh_tools_task(std::move(mcp), std::move(name), std::move(server));
}

}  // namespace

std::optional<json> parse_object_line(std::string_view line) {
  if (!nesting_within(line, kMaxJsonDepth)) return std::nullopt;
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void set_line_hook(std::function<void(std::size_t)> hook) { line_hook() = std::move(hook); }

asio::awaitable<Result<void>> send_line(McpRef mcp, std::string name, ServerRef server, json msg) {
  std::string text = compact(msg);
  auto guard = co_await server->writer_mu.lock();
  if (!server->writer) co_return std::unexpected(std::string("The server is not running."));
  auto err = co_await server->writer->write(text);
  if (!err) err = co_await server->writer->write("\n");
  guard.release();
  if (err) co_return std::unexpected(fmt::format("Write failed: {}", *err));
  mcp->append_log(name, "out", std::move(text));
  co_return Result<void>{};
}

asio::awaitable<Answer> request(McpRef mcp, std::string name, ServerRef server, std::string method,
                                json params, std::chrono::milliseconds timeout, std::size_t max_answer) {
  auto id = server->next_id.fetch_add(1);
  auto slot = io::OneShot<Answer>::make();
  {
    std::lock_guard g(server->pending_mu);
    // An older entry under this id is replaced, which closes its slot.
    server->pending.insert_or_assign(id, Server::Pending{std::move(slot.first), max_answer});
  }
  // However this ends (a failed write, the time-out, a caller that went away), the entry goes.
  PendingEntry entry{server.get(), id};
  json msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  // The line is written by a task of its own: a caller that stops waiting (its app hung up)
  // must not cut it short, or its rest would run into the next writer's line.
  auto written = io::OneShot<Result<void>>::make();
  auto ex = co_await asio::this_coro::executor;
  io::spawn(ex, write_whole(mcp, name, server, std::move(msg), std::move(written.first)),
            "mcp request write");
  auto sent = co_await written.second.recv();
  if (!sent) co_return std::unexpected(RequestError{"The server is not running."});
  if (!*sent) co_return std::unexpected(RequestError{sent->error()});
  // The time-out counts from the moment the line is out.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto got = co_await (slot.second.recv() || timer.async_wait(asio::use_awaitable));
  if (got.index() == 0) {
    auto& answer = std::get<0>(got);
    if (!answer) co_return std::unexpected(RequestError{"The server closed before answering."});
    co_return std::move(*answer);
  }
  co_return std::unexpected(
      RequestError{fmt::format("'{}' got no answer in {} s.", method,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count())});
}

asio::awaitable<void> initialize(McpRef mcp, std::string name, ServerRef server) {
  json params = {{"capabilities", {{"roots", {{"listChanged", false}}}}},
                 {"clientInfo", {{"name", "zorvelle"}, {"version", mcp->version()}}},
                 {"protocolVersion", "2025-06-18"}};
  auto result = co_await request(mcp, name, server, "initialize", std::move(params),
                                 mcp->settings().initialize_timeout);
  if (!result) {
    if (server->stop.load()) co_return;
    auto message = fmt::format("Handshake failed: {}", result.error().message);
    mcp->append_log(name, "system", message);
    std::optional<std::uint32_t> pid;
    {
      std::lock_guard g(server->state_mu);
      if (server->state.status == "starting") {
        server->state.status = "error";
        server->state.error = message;
      }
      pid = server->state.pid;
    }
    if (pid) asio::post(io::blocking_pool(), [pgid = *pid] { kill_tree(pgid); });
    mcp->changed();
    co_return;
  }
  {
    std::lock_guard g(server->state_mu);
    server->state.server_name.reset();
    server->state.server_version.reset();
    if (result->is_object())
      if (auto info = result->find("serverInfo"); info != result->end() && info->is_object()) {
        server->state.server_name = string_member(*info, "name");
        server->state.server_version = string_member(*info, "version");
      }
  }
  json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  (void)co_await send_line(mcp, name, server, std::move(note));
  // A listing past the bound has ended the server and said why.
  if (!co_await list_tools(mcp, name, server)) co_return;
  std::size_t count = 0;
  {
    std::lock_guard g(server->state_mu);
    count = server->state.tools.size();
  }
  mcp->append_log(name, "system", fmt::format("Ready: {} tools.", count));
}

asio::awaitable<bool> list_tools(McpRef mcp, std::string name, ServerRef server) {
  std::vector<Tool> tools;
  std::size_t bytes = 0;
  bool over = false;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages && !over; ++page) {
    json params = cursor ? json{{"cursor", *cursor}} : json::object();
    // A page longer than the whole bound cannot fit in it.
    auto result = co_await request(mcp, name, server, "tools/list", std::move(params),
                                   mcp->settings().list_timeout, kMaxToolBytes + kMaxStderrLine);
    if (!result) {
      if (result.error().over_bound) {
        over = true;
        break;
      }
      mcp->append_log(name, "system", fmt::format("tools/list failed: {}", result.error().message));
      break;
    }
    if (!result->is_object()) break;
    if (auto list = result->find("tools"); list != result->end() && list->is_array())
      for (auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto tool_name = string_member(entry, "name");
        if (!tool_name) continue;
        Tool t{std::move(*tool_name), string_member(entry, "description"), std::nullopt};
        if (auto schema = entry.find("inputSchema"); schema != entry.end()) t.input_schema = std::move(*schema);
        bytes += t.name.size() + (t.description ? t.description->size() : 0) +
                 (t.input_schema ? compact(*t.input_schema).size() : 0);
        tools.push_back(std::move(t));
        if (tools.size() > kMaxTools || bytes > kMaxToolBytes) {
          over = true;
          break;
        }
      }
    cursor = string_member(*result, "nextCursor");
    if (!cursor) break;
  }
  if (over) {
    tools = {};
    auto message = over_bound_text();
    mcp->append_log(name, "system", message);
    std::optional<std::uint32_t> pid;
    {
      std::lock_guard g(server->state_mu);
      if (server->state.status == "starting" || server->state.status == "running") {
        server->state.status = "error";
        server->state.error = message;
        server->state.tools.clear();
        pid = server->state.pid;
      }
    }
    if (pid) asio::post(io::blocking_pool(), [pgid = *pid] { kill_tree(pgid); });
    mcp->changed();
    co_return false;
  }
  {
    std::lock_guard g(server->state_mu);
    if (server->state.status == "starting" || server->state.status == "running") {
      server->state.status = "running";
      server->state.tools = std::move(tools);
    }
  }
  mcp->changed();
  co_return true;
}

asio::awaitable<void> refresh_tools_task(McpRef mcp, std::string name, ServerRef server) {
  (void)co_await list_tools(std::move(mcp), std::move(name), std::move(server));
}

asio::awaitable<void> read_stdout(McpRef mcp, std::string name, ServerRef server, io::LineReader out) {
  for (;;) {
    auto line = co_await out.next(kMaxStdoutLine);
    if (!line) co_return;
    StdoutLine got;
    if (line->text.size() > kInlineLine) {
      DigestJob job{std::make_shared<io::Line>(std::move(*line)), server.get()};
      got = co_await io::blocking(job);
    } else
      got = digest(std::move(*line), *server);
    if (got.oversized_answer) {
      mcp->append_log(name, "in", std::move(got.text), got.dropped);
      if (auto tx = take_pending(*server, *got.oversized_answer))
        (void)tx->send(std::unexpected(RequestError{over_bound_text(), true}));
      continue;
    }
    if (got.dropped > 0) {
      // Too long to be a message of ours: kept as far as the log keeps it.
      mcp->append_log(name, "stdout", std::move(got.text), got.dropped);
      continue;
    }
    if (got.text.empty()) continue;
    if (!got.msg) {
      mcp->append_log(name, "stdout", std::move(got.text));
      continue;
    }
    mcp->append_log(name, "in", std::move(got.text));
    auto& msg = got.msg;
    auto method = string_member(*msg, "method");
    bool has_id = msg->contains("id");
    if (method && has_id) {
      json reply = reply_to((*msg)["id"], *method);
      (void)co_await send_line(mcp, name, server, std::move(reply));
    } else if (method) {
      if (*method == "notifications/message") {
        mcp->append_log(name, "server", log_message(*msg));
      } else if (*method == "notifications/tools/list_changed") {
        auto ex = co_await asio::this_coro::executor;
        io::spawn(ex, refresh_detached(mcp, name, server), "mcp tool refresh");
      }
    } else if (has_id) {
      on_response(*server, *msg);
    }
  }
}

asio::awaitable<void> read_stderr(McpRef mcp, std::string name, io::LineReader err) {
  for (;;) {
    auto line = co_await err.next(kMaxStderrLine);
    if (!line) co_return;
    std::string decoded = text::lossy_utf8(line->text);
    auto inner = text::trim(decoded);
    std::size_t end =
        inner.empty() ? 0 : static_cast<std::size_t>(inner.data() + inner.size() - decoded.data());
    // Leading spaces stay; only the end is trimmed (unless the line was cut there).
    if (line->dropped == 0) decoded.resize(end);
    if (decoded.empty()) continue;
    mcp->append_log(name, "stderr", std::move(decoded), line->dropped);
  }
}

asio::awaitable<void> watch_exit(McpRef mcp, std::string name, ServerRef server,
                                 std::unique_ptr<io::PipedChild> child) {
  auto pid = static_cast<std::uint32_t>(child->pid());
  auto status = co_await child->wait();
  mcp->leave_group(pid);
  fail_pending(*server, "The server process exited.");
  {
    auto guard = co_await server->writer_mu.lock();
    server->writer.reset();
  }
  auto code = exit_text(status);
  {
    std::lock_guard g(server->state_mu);
    server->state.pid.reset();
    if (server->stop.load()) {
      server->state.status = "stopped";
    } else if (server->state.status != "error") {
      server->state.status = "error";
      server->state.error = fmt::format("The process exited (code {}).", code);
    }
  }
  mcp->append_log(name, "system", fmt::format("Process exited (code {}).", code));
  server->exited.raise();
  mcp->changed();
}

}  // namespace engine_core::mcp
