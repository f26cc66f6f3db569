#include <engine_core/common/text.hpp>
#include <engine_core/mcp/client.hpp>
#include <engine_core/mcp/message_log.hpp>

#include "json_text.hpp"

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

using json_text::compact;
using json_text::string_member;

// Deeper nesting than any real message: such a line counts as no object.
bool nesting_within(std::string_view s, std::size_t max_depth) {
  return json_text::each_outside_strings(
      s, [&](char, std::size_t depth, std::size_t) { return depth <= max_depth; });
}

void fail_pending(Server& server, const std::string& why) {
  std::map<std::uint64_t, Server::Pending> taken;
  {
    std::lock_guard g(server.pending_mu);
    taken.swap(server.pending);
  }
  for (auto& [id, p] : taken) (void)p.tx.send(std::unexpected(RequestError{why}));
}

std::optional<Server::Pending> take_pending_entry(Server& server, std::uint64_t id) {
  std::lock_guard g(server.pending_mu);
  auto it = server.pending.find(id);
  if (it == server.pending.end()) return std::nullopt;
  auto entry = std::move(it->second);
  server.pending.erase(it);
  return entry;
}

std::optional<io::OneShot<Answer>::Sender> take_pending(Server& server, std::uint64_t id) {
  auto entry = take_pending_entry(server, id);
  if (!entry) return std::nullopt;
  return std::move(entry->tx);
}

std::string over_bound_text() {
  return fmt::format(
      "The server lists more tools than the engine keeps (at most {} tools and {} MiB of names, descriptions "
      "and schemas).",
      kMaxTools, kMaxToolBytes / (1024 * 1024));
}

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

// What a line's message would take once built, from one quick pass over its text: every
// value but the first follows a comma, colon or opening bracket, so their count bounds the
// values; each is counted at a value's size with its container's slack, each colon at an
// object member's, and the text itself for the strings. Nothing for a line nested deeper
// than any real message, or one that does not start as an object.
std::optional<std::size_t> message_size(std::string_view s) {
  if (s.empty() || s.front() != '{') return std::nullopt;
  std::size_t values = 1, members = 0;
  bool within = json_text::each_outside_strings(s, [&](char c, std::size_t depth, std::size_t) {
    if (c == '[' || c == '{') {
      if (depth > kMaxJsonDepth) return false;
      ++values;
    } else if (c == ',') {
      ++values;
    } else if (c == ':') {
      ++values;
      ++members;
    }
    return true;
  });
  if (!within) return std::nullopt;
  return values * 64 + members * 96 + s.size() * 2;
}

std::function<void(std::size_t)>& line_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

// A stdout line on its way to being handled, shared by the reader and its pool jobs.
struct Passage {
  io::Line line;
  Server* server = nullptr;  // the reader's own, alive while the reader waits for a job
  BudgetShare share;         // of the message budget: the line's, then also its message's
  std::size_t line_share = 0;

  // What the line is, found by the survey.
  enum class Kind { empty, plain, message, oversized } kind = Kind::empty;
  LogText shown;  // for the "stdout" or "in" log
  std::optional<std::uint64_t> answer_id;
  std::size_t estimate = 0;

  // What its message asks, found by the build.
  std::optional<std::string> method;
  std::optional<LogText> server_log;
  std::optional<json> reply;
  bool list_changed = false;
  std::optional<io::OneShot<Answer>::Sender> answer_to;
  std::optional<Answer> outcome;
};

void free_text(io::Line& line) { std::string().swap(line.text); }

// Decodes and sizes the line; a line that is no message leaves only what the log keeps.
void survey(Passage& p) {
  auto& line = p.line;
  if (const auto& hook = line_hook()) hook(line.text.size());
  if (line.dropped > 0) {
    // Too long to be a message of ours: kept as far as the log keeps it.
    std::string decoded = text::lossy_utf8(std::string_view(line.text).substr(0, kMaxStderrLine));
    p.kind = Passage::Kind::plain;
    p.shown = {std::string(text::trim(decoded)),
               line.dropped + line.text.size() - std::min(line.text.size(), kMaxStderrLine)};
    free_text(line);
    return;
  }
  if (!text::valid_utf8(line.text)) line.text = text::lossy_utf8(line.text);
  auto trimmed = text::trim(line.text);
  if (trimmed.empty()) {
    free_text(line);
    return;
  }
  if (trimmed.size() != line.text.size()) {
    line.text.erase(static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.text.data()));
    line.text.erase(0, static_cast<std::size_t>(trimmed.data() - line.text.data()));
  }
  p.shown = log_head(line.text);
  auto size = message_size(line.text);
  if (!size) {
    p.kind = Passage::Kind::plain;
    free_text(line);
    return;
  }
  p.kind = Passage::Kind::message;
  p.estimate = *size;
  // The id matters only to an answer that may not be built: one past a request's bound,
  // or one too big for the whole budget.
  if (line.text.size() > kMaxToolBytes || p.estimate > kMessageBudget / 4) p.answer_id = peek_id(line.text);
  if (line.text.size() > kMaxToolBytes && p.answer_id) {
    std::lock_guard g(p.server->pending_mu);
    auto it = p.server->pending.find(*p.answer_id);
    if (it != p.server->pending.end() && line.text.size() > it->second.max_line) {
      // Never built: its message alone would take many times its size.
      p.kind = Passage::Kind::oversized;
      free_text(line);
    }
  }
}

// Builds the message, does what it asks that needs its bulk (the log's text, the answer
// to a request of the server, the delivery of a response) and frees it.
void build(Passage& p) {
  json msg = json::parse(p.line.text, nullptr, false);
  free_text(p.line);
  p.share.give_back(p.line_share);
  if (!msg.is_object()) {
    p.kind = Passage::Kind::plain;
    return;
  }
  p.method = string_member(msg, "method");
  auto id = msg.find("id");
  if (p.method && id != msg.end()) {
    p.reply = reply_to(*id, *p.method);
  } else if (p.method) {
    if (*p.method == "notifications/message")
      p.server_log = message_log(msg);
    else if (*p.method == "notifications/tools/list_changed")
      p.list_changed = true;
  } else if (id != msg.end() && id->is_number_unsigned()) {
    auto tx = take_pending(*p.server, id->get<std::uint64_t>());
    if (!tx) return;
    Answer outcome;
    if (auto err = msg.find("error"); err != msg.end()) {
      std::optional<std::string> text;
      if (err->is_object()) text = string_member(*err, "message");
      outcome = std::unexpected(RequestError{text.value_or("Unknown error")});
    } else {
      Reply reply;
      if (auto result = msg.find("result"); result != msg.end()) reply.result = std::move(*result);
      // The result keeps its share of the budget until its requester lets it go.
      if (p.share.bytes() > 0) reply.hold = std::make_shared<const BudgetShare>(std::move(p.share));
      outcome = std::move(reply);
    }
    // Delivered once its arrival is logged.
    p.answer_to = std::move(tx);
    p.outcome = std::move(outcome);
  }
}

// Lines past this size hold a share of the message budget and are read into messages on
// the blocking pool, so that a server sending huge lines never holds up the requests
// served by the same event loop.
constexpr std::size_t kInlineLine = 64 * 1024;

// How long the stdout reader may go on once its process has exited: the pipe then holds at
// most the last lines, unless a descendant that left the group keeps it open.
constexpr int kReaderGraceSteps = 20;
constexpr std::chrono::milliseconds kReaderGraceStep{50};

struct SurveyJob {
  std::shared_ptr<Passage> p;  // shared, so that handing the job over copies no text
  void operator()() const { survey(*p); }
};
// A message too big to build: its server log line is read from its text, then the text goes.
struct SetAsideJob {
  std::shared_ptr<Passage> p;
  void operator()() const {
    p->server_log = message_log_of_text(p->line.text);
    free_text(p->line);
    p->share = BudgetShare();
  }
};
struct BuildJob {
  std::shared_ptr<Passage> p;
  void operator()() const {
    build(*p);
    // What is left of the message goes here, on the pool.
    p->share = BudgetShare();
  }
};

// The budget's view of one server's stdout: a line past kInlineLine grows with its share.
class BudgetGrowth final : public io::LineGrowth {
 public:
  explicit BudgetGrowth(std::shared_ptr<MessageBudget> budget) : budget_(std::move(budget)) {
    free_bytes = kInlineLine;
  }
  asio::awaitable<std::size_t> grow(std::size_t want) override {
    grown_ = true;
    std::size_t have = std::max(share_.bytes(), free_bytes);
    if (want > share_.bytes() && !co_await budget_->take(share_, want - share_.bytes())) co_return have;
    co_return want;
  }
  bool grown() const { return grown_; }
  MessageBudget& budget() { return *budget_; }
  BudgetShare take_share() {
    grown_ = false;
    return std::move(share_);
  }

 private:
  std::shared_ptr<MessageBudget> budget_;
  BudgetShare share_;
  bool grown_ = false;
};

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

// One server's tool listing as it goes: the page at hand, the tools taken from the pages
// so far, and at the end what the engine keeps of them.
struct Listing {
  Reply page;
  std::vector<Tool> tools;
  std::vector<std::size_t> sizes;  // of each tool: name, description and schema as text
  std::size_t bytes = 0;
  bool over = false;
  ToolList replaced, kept;
  std::shared_ptr<ToolLedger> ledger;
  std::optional<std::string> cut;
  std::uint64_t number = 0;  // in the server's order of listings started
};

// Whether a listing that has ended may change the server's state: the server still lists
// (neither failed nor stopped) and no later listing has changed it. Under the state lock.
bool may_apply(const Server& server, const Listing& l) {
  const auto& status = server.state.status;
  return (status == "starting" || status == "running") && l.number > server.listing_applied;
}

// Takes the tools out of the page at hand (moving, never copying them) and frees the rest;
// the next page's cursor, or nothing when the listing ends.
struct PageJob {
  std::shared_ptr<Listing> l;
  std::optional<std::string> operator()() const {
    Reply page = std::move(l->page);
    json& result = page.result;
    if (!result.is_object()) return std::nullopt;
    if (auto list = result.find("tools"); list != result.end() && list->is_array())
      for (auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto tool_name = string_member(entry, "name");
        if (!tool_name) continue;
        Tool t{std::move(*tool_name), string_member(entry, "description"), std::nullopt};
        if (auto schema = entry.find("inputSchema"); schema != entry.end())
          t.input_schema = std::move(*schema);
        std::size_t size = t.name.size() + (t.description ? t.description->size() : 0) +
                           (t.input_schema ? compact(*t.input_schema).size() : 0);
        l->bytes += size;
        l->sizes.push_back(size);
        l->tools.push_back(std::move(t));
        if (l->tools.size() > kMaxTools || l->bytes > kMaxToolBytes) {
          l->over = true;
          return std::nullopt;
        }
      }
    return string_member(result, "nextCursor");
  }
};

// Keeps the head of the listed tools that fits in the ledger; says so when that is not all.
struct KeepJob {
  std::shared_ptr<Listing> l;
  void operator()() const {
    std::size_t bytes = 0;
    std::size_t n = l->ledger->take(l->sizes, l->replaced.size(), l->replaced.bytes(), bytes);
    l->replaced = {};
    if (n < l->tools.size()) {
      l->cut = fmt::format(
          "Only {} of the {} tools this server lists are kept: all servers together keep at most {} tools "
          "and {} "
          "MiB of names, descriptions and schemas.",
          n, l->tools.size(), l->ledger->max_tools(), l->ledger->max_bytes() / (1024 * 1024));
      l->tools.resize(n);
    }
    l->kept = ToolList(std::move(l->tools), l->ledger, bytes);
    l->tools = {};
  }
};

struct ListingDrop {
  std::shared_ptr<Listing> l;
  void operator()() { l.reset(); }
};

struct ListFree {
  std::shared_ptr<ToolList> list;
  void operator()() const { *list = ToolList(); }
};

// A replaced tool list may be the last copy of many tools: it goes on the pool.
void drop_on_pool(ToolList list) {
  if (list.empty()) return;
  asio::post(io::blocking_pool(), [list = std::move(list)]() mutable { list.clear(); });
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
    const json& r = result->result;
    std::lock_guard g(server->state_mu);
    server->state.server_name.reset();
    server->state.server_version.reset();
    if (r.is_object())
      if (auto info = r.find("serverInfo"); info != r.end() && info->is_object()) {
        server->state.server_name = string_member(*info, "name");
        server->state.server_version = string_member(*info, "version");
      }
  }
  // Its share of the message budget goes before the listing asks for more.
  result = std::unexpected(RequestError{});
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
  auto listing = std::make_shared<Listing>();
  {
    std::lock_guard g(server->state_mu);
    listing->number = ++server->listings_started;
  }
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages && !listing->over; ++page) {
    json params = cursor ? json{{"cursor", *cursor}} : json::object();
    // A page longer than the whole bound cannot fit in it.
    auto result = co_await request(mcp, name, server, "tools/list", std::move(params),
                                   mcp->settings().list_timeout, kMaxToolBytes + kMaxStderrLine);
    if (!result) {
      if (result.error().over_bound) {
        listing->over = true;
        break;
      }
      mcp->append_log(name, "system", fmt::format("tools/list failed: {}", result.error().message));
      break;
    }
    // A page is taken apart, and what is left of it freed, on the blocking pool.
    listing->page = std::move(*result);
    result = std::unexpected(RequestError{});
    PageJob take_page{listing};
    cursor = co_await io::blocking(take_page);
    if (!cursor) break;
  }
  if (listing->over) {
    listing->tools = {};
    auto message = over_bound_text();
    std::optional<std::uint32_t> pid;
    ToolList old;
    bool ended = false, overtaken = false;
    {
      std::lock_guard g(server->state_mu);
      if (may_apply(*server, *listing)) {
        server->listing_applied = listing->number;
        server->state.status = "error";
        server->state.error = message;
        old = std::exchange(server->state.tools, {});
        pid = server->state.pid;
        ended = true;
      } else {
        overtaken = server->state.status == "running" || server->state.status == "starting";
      }
    }
    if (ended) mcp->append_log(name, "system", message);
    drop_on_pool(std::move(old));
    if (pid) asio::post(io::blocking_pool(), [pgid = *pid] { kill_tree(pgid); });
    mcp->changed();
    // An overtaken listing leaves the server to the newer one's outcome.
    co_return overtaken;
  }
  // What all servers keep together is bounded too: this server keeps what fits beside the
  // others, counting the list it replaces as free. A listing already overtaken takes no room.
  bool overtaken = false;
  {
    std::lock_guard g(server->state_mu);
    overtaken = !may_apply(*server, *listing);
    if (!overtaken) listing->replaced = server->state.tools;
  }
  listing->ledger = mcp->ledger();
  KeepJob keep{listing};
  if (!overtaken) co_await io::blocking(keep);
  ToolList old = std::move(listing->replaced);
  bool kept = false;
  {
    std::lock_guard g(server->state_mu);
    if (!overtaken && may_apply(*server, *listing)) {
      server->listing_applied = listing->number;
      server->state.status = "running";
      old = std::exchange(server->state.tools, std::move(listing->kept));
      server->state.error = listing->cut;
      kept = true;
    }
  }
  if (kept && listing->cut) mcp->append_log(name, "system", *listing->cut);
  drop_on_pool(std::move(old));
  ListingDrop drop{std::move(listing)};
  asio::post(io::blocking_pool(), std::move(drop));
  mcp->changed();
  co_return true;
}

asio::awaitable<void> refresh_tools_task(McpRef mcp, std::string name, ServerRef server) {
  (void)co_await list_tools(std::move(mcp), std::move(name), std::move(server));
}

asio::awaitable<void> read_stdout(McpRef mcp, std::string name, ServerRef server, io::LineReader out) {
  BudgetGrowth growth(mcp->budget());
  for (;;) {
    // A line past kInlineLine is read only as far as the budget lets it grow; while it and
    // its message wait, nothing more is read from this server.
    auto line = co_await out.next(kMaxStdoutLine, &growth);
    if (!line) co_return;
    auto p = std::make_shared<Passage>();
    p->line = std::move(*line);
    p->server = server.get();
    const bool big = growth.grown();
    if (big) {
      p->share = growth.take_share();
      p->line_share = p->share.bytes();
      SurveyJob job{p};
      co_await io::blocking(job);
      // One whose message would pass the whole budget is handled as a line too long to be built.
      if (p->kind == Passage::Kind::message && !co_await growth.budget().take(p->share, p->estimate)) {
        p->kind = Passage::Kind::oversized;
        SetAsideJob set_aside{p};
        co_await io::blocking(set_aside);
      }
    } else {
      survey(*p);
    }
    if (p->kind == Passage::Kind::empty) continue;
    if (p->kind == Passage::Kind::message) {
      if (big) {
        BuildJob job{p};
        co_await io::blocking(job);
      } else {
        build(*p);
      }
    }
    if (p->kind == Passage::Kind::plain) {
      p->share = BudgetShare();
      mcp->append_log(name, "stdout", std::move(p->shown.text), p->shown.dropped);
      continue;
    }
    mcp->append_log(name, "in", std::move(p->shown.text), p->shown.dropped);
    if (p->kind == Passage::Kind::oversized) {
      p->share = BudgetShare();
      if (p->server_log)
        mcp->append_log(name, "server", std::move(p->server_log->text), p->server_log->dropped);
      if (p->answer_id)
        if (auto pending = take_pending_entry(*server, *p->answer_id)) {
          // A listing's page says what one server may list; any other answer says its size.
          RequestError why{over_bound_text(), true};
          if (pending->max_line >= kMaxStdoutLine)
            why = {"The answer is larger than the engine can take.", false};
          (void)pending->tx.send(std::unexpected(std::move(why)));
        }
      continue;
    }
    if (p->answer_to)
      if (auto unwanted = p->answer_to->send(std::move(*p->outcome)))
        // Its requester has gone: the answer goes on the pool.
        asio::post(io::blocking_pool(),
                   [answer = std::make_shared<Answer>(std::move(*unwanted))]() mutable { answer.reset(); });
    if (p->reply) (void)co_await send_line(mcp, name, server, std::move(*p->reply));
    if (p->server_log)
      mcp->append_log(name, "server", std::move(p->server_log->text), p->server_log->dropped);
    if (p->list_changed) {
      auto ex = co_await asio::this_coro::executor;
      io::spawn(ex, refresh_detached(mcp, name, server), "mcp tool refresh");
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
                                 std::unique_ptr<io::PipedChild> child, io::Task reader) {
  auto pid = static_cast<std::uint32_t>(child->pid());
  auto status = co_await child->wait();
  mcp->leave_group(pid);
  for (int step = 0; step < kReaderGraceSteps && !reader.finished(); ++step)
    co_await io::sleep_for(kReaderGraceStep);
  reader.abort();
  fail_pending(*server, "The server process exited.");
  {
    auto guard = co_await server->writer_mu.lock();
    server->writer.reset();
  }
  auto code = exit_text(status);
  ToolList gone;
  {
    std::lock_guard g(server->state_mu);
    // Tools of a process that ended cannot be called: their share of the bound goes back.
    gone = std::exchange(server->state.tools, {});
    server->state.pid.reset();
    if (server->stop.load()) {
      server->state.status = "stopped";
    } else if (server->state.status != "error") {
      server->state.status = "error";
      server->state.error = fmt::format("The process exited (code {}).", code);
    }
  }
  // Freed on the pool, and before the exit is told, so a server started after it finds the room.
  ListFree free_tools{std::make_shared<ToolList>(std::move(gone))};
  co_await io::blocking(free_tools);
  mcp->append_log(name, "system", fmt::format("Process exited (code {}).", code));
  server->exited.raise();
  mcp->changed();
}

}  // namespace engine_core::mcp
