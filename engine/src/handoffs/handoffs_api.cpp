// The handoff routes. Every route meets the others only at the table's lock; library
// lookups, the program search, process starts and link writes stay outside it, and events
// go out after it is released.
#include "handoffs/handoffs_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/library/item.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <io/child_exit.hpp>
#include <io/orphans.hpp>
#include <io/process.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <variant>

#include <sys/wait.h>

namespace zorvelle_engine::handoffs {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
namespace fs = std::filesystem;
using nlohmann::json;

// Target, action and items are required; context may be any JSON value, or absent.
struct CreateBody {
  std::string target;
  std::string action;
  std::vector<std::string> items;
  json context;
};

struct ReplyBody {
  json result;
  std::optional<std::string> message;
};

// walk gives the callback each key's index in known; index 3, context, is stored as raw JSON.
strict::Status read_into(CreateBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"target", "action", "items", "context"};
  if (!n.is_object()) return strict::invalid_type(n, "struct CreateBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.target, v);
      case 1:
        return strict::read_into(out.action, v);
      case 2:
        return strict::read_into(out.items, v);
      default:
        out.context = strict::to_json(v);
        return {};
    }
  });
  if (!r) return r;
  // Indices 0 to 2 must have been seen, so only context may be left out.
  return strict::require(known, seen, {0, 1, 2});
}

// Nothing is required, so an empty object gives a reply with a null result and no message.
strict::Status read_into(ReplyBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"result", "message"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ReplyBody");
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) {
      out.result = strict::to_json(v);
      return {};
    }
    return strict::read_into(out.message, v);
  });
}

namespace {

// Matches the range in create's error text: 1 to 50 items.
constexpr std::size_t kMaxItems = 50;
// Labels and link targets are cut by code points, so a multibyte character is never split.
constexpr std::size_t kMaxLabelChars = 200;
constexpr std::size_t kMaxLinkTargetChars = 500;

// Invalid UTF-8 is replaced during serialization instead of throwing.
std::string dump(const auto& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

http::Response no_caller() { return http::Response::text(500, "Missing request extension: the calling app"); }

// A reply body is read only when the request says what it carries; without a Content-Type
// whatever was sent counts as no reply.
std::expected<ReplyBody, http::Response> read_reply(const http::Request& req) {
  // Only the header's presence matters; a present header sends the body through the strict parser,
  // whose errors are returned as they are.
  if (!req.headers.get("content-type")) return ReplyBody{};
  return api::strict_body<ReplyBody>(req);
}

// Starts the receiver with the handoff's id and lets it run on its own; its exit is reaped
// in the background so it never lingers as a zombie.
void start_receiver(const std::string& app, const fs::path& program, const std::string& id) {
  io::SpawnOptions o;
  // The receiver gets its program path and "--handoff=<id>", and inherits the engine's standard
  // input, output and error.
  o.argv = {program.string(), "--handoff=" + id};
  o.stdin_fd = 0;
  o.stdout_fd = 1;
  o.stderr_fd = 2;
  o.on_its_own = true;
  auto child = io::spawn_process(o);
  // A start failure is only logged; create still answers 201 with a pending handoff.
  if (!child) {
    entry::engine_log(fmt::format("handoff: could not start {}: {}", app, child.error()));
    return;
  }
  io::when_exited(child->pid, [pid = child->pid] {
    int st = 0;
    // Retries the reap when it is interrupted by a signal.
    while (io::reap_child(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

// The shared frame of accept, reject, complete and cancel: find, check the caller, let
// `step` test and change the status, give back the hold of a finished record, copy.
Outcome change(HandoffTable& table, std::string_view id, std::string_view caller, bool by_sender,
               const std::function<std::optional<std::string>(Handoff&)>& step) {
  // The lookup, the caller test, the step and the copy all run under the table lock, so two
  // answers to one handoff are applied one after the other.
  std::lock_guard g(table.mu);
  auto it = table.by_id.find(std::string(id));
  if (it == table.by_id.end()) return std::unexpected(std::string("This handoff is no longer available."));
  auto& entry = it->second;
  // by_sender allows only the source app; otherwise only the target app may act.
  if (by_sender && entry.record.source != caller)
    return std::unexpected(std::string("Only the sending app can cancel this handoff."));
  if (!by_sender && entry.record.target != caller)
    return std::unexpected(std::string("Only the receiving app can answer this handoff."));
  if (auto refused = step(entry.record)) return std::unexpected(std::move(*refused));
  // The activity hold is given back as soon as a step leaves the record in a status that is not
  // open.
  if (!is_open(entry.record.status)) entry.hold.release();
  // Returns a copy, so events and responses are built after the lock is released.
  return entry.record;
}

// For example, "This handoff is done."
std::string refused_status(const Handoff& h) { return "This handoff is " + h.status + "."; }

// The links a completion asks for: elements naming one of the handoff's items.
std::vector<std::pair<std::string, engine_core::library::Link>> links_of(const Handoff& h, std::uint64_t now) {
  std::vector<std::pair<std::string, engine_core::library::Link>> out;
  if (!h.result.is_object()) return out;
  auto links = h.result.find("links");
  if (links == h.result.end() || !links->is_array()) return out;
  for (const auto& el : *links) {
    if (!el.is_object()) continue;
    auto item = el.find("item");
    if (item == el.end() || !item->is_string()) continue;
    const auto& id = item->get_ref<const std::string&>();
    if (std::find(h.items.begin(), h.items.end(), id) == h.items.end()) continue;
    engine_core::library::Link link;
    link.app = h.target;
    auto label = el.find("label");
    link.label = label != el.end() && label->is_string()
                     ? std::string(engine_core::text::first_code_points(label->get_ref<const std::string&>(),
                                                                        kMaxLabelChars))
                     : std::string("Sent");
    if (auto target = el.find("target"); target != el.end() && target->is_string())
      link.target = std::string(
          engine_core::text::first_code_points(target->get_ref<const std::string&>(), kMaxLinkTargetChars));
    link.at = now;
    out.emplace_back(id, std::move(link));
  }
  return out;
}

}  // namespace

http::Response handoff_response(const Handoff& h, unsigned status) {
  return http::Response::json(status, dump(handoff_json(h)));
}

// A refused change answers 409 handoff_failed and emits nothing; a change that succeeds emits the
// record and then answers with it.
http::Response answer_change(const api::AppState& state, Outcome outcome) {
  if (!outcome) return api::api_error(409, "handoff_failed", std::move(outcome.error()));
  state.events.emit("handoff", handoff_to_value(*outcome));
  return handoff_response(*outcome);
}

asio::awaitable<http::Response> create(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<CreateBody>(req);
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  // Checks run in order: body, caller, item count, action, self-target. The first one that fails
  // answers.
  if (body->items.empty() || body->items.size() > kMaxItems)
    co_return api::api_error_str(400, "invalid_items", "Send between 1 and 50 items.");
  if (body->action != "import" && body->action != "open" && body->action != "continue")
    co_return api::api_error_str(400, "invalid_action", "Use import, open or continue.");
  if (body->target == caller->app)
    co_return api::api_error_str(400, "invalid_target", "An app cannot hand off to itself.");

  // The item checks and the program search read the disk: on the pool, outside the lock.
  using Checked = std::variant<http::Response, fs::path>;
  // Runs on the blocking pool. Each item must be offerable to the target for the action and
  // present in the library; the first that fails names itself in the error.
  auto check = [state, &body = *body]() -> Checked {
    for (const auto& id : body.items) {
      if (!offerable(id, body.target, body.action) || !state->library->get(id))
        return api::api_error(400, "invalid_items",
                              fmt::format("{} cannot be sent to {} this way.", id, display_name(body.target)));
    }
    auto program = find_target_program(body.target);
    if (!program)
      return api::api_error(409, "app_not_installed",
                            fmt::format("{} is not installed. Get it in Zorvelle Hub.", display_name(body.target)));
    return std::move(*program);
  };
  auto checked = co_await io::blocking(check);
  if (auto* refusal = std::get_if<http::Response>(&checked)) co_return std::move(*refusal);
  auto program = std::get<fs::path>(std::move(checked));

  auto& table = state->handoffs;
  Handoff h;
  // Every record gets a fresh random id, and insert_or_assign stores it under that id.
  h.id = engine_core::random::uuid_v4_hex();
  h.source = caller->app;
  h.target = std::move(body->target);
  h.action = std::move(body->action);
  h.items = std::move(body->items);
  h.context = std::move(body->context);
  h.status = "pending";
  h.created_at = table.now_ms();
  h.expires_at = h.created_at + kAnswerWindowMs;
  h.message = std::nullopt;
  h.result = nullptr;
  // Holds an activity job from creation until change or the sweep closes the record.
  auto hold = state->lifecycle->start_job();
  {
    std::lock_guard g(table.mu);
    // next_seq increases with every insertion and breaks created_at ties in list.
    table.by_id.insert_or_assign(h.id, Entry{h, std::move(hold), table.next_seq++});
  }
  state->events.emit("handoff", handoff_to_value(h));
  // A receiver with its event stream open learns of the handoff from the event.
  if (!api::is_app_connected(*state, h.target)) {
    auto start = [app = h.target, program, id = h.id] { start_receiver(app, program, id); };
    co_await io::blocking(start);
  }
  co_return handoff_response(h, 201);
}

asio::awaitable<http::Response> list(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  std::vector<std::pair<std::uint64_t, Handoff>> incoming, sent;
  {
    auto& table = state->handoffs;
    std::lock_guard g(table.mu);
    for (const auto& [id, entry] : table.by_id) {
      const auto& h = entry.record;
      // Incoming lists only open handoffs aimed at the caller; sent lists every handoff the caller
      // made, whatever its status.
      if (h.target == caller->app && is_open(h.status)) incoming.emplace_back(entry.seq, h);
      if (h.source == caller->app) sent.emplace_back(entry.seq, h);
    }
  }
  // Ties keep the order in which the records were made.
  std::sort(incoming.begin(), incoming.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.created_at, a.first) < std::tie(b.second.created_at, b.first);
  });
  // Sent handoffs are listed newest first, while incoming ones, above, are listed oldest first. In
  // both, ties fall back to the insertion order.
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
    if (a.second.created_at != b.second.created_at) return a.second.created_at > b.second.created_at;
    return a.first < b.first;
  });
  json out = {{"incoming", json::array()}, {"sent", json::array()}};
  for (const auto& [seq, h] : incoming) out["incoming"].push_back(handoff_to_value(h));
  for (const auto& [seq, h] : sent) out["sent"].push_back(handoff_to_value(h));
  co_return http::Response::json(200, dump(out));
}

asio::awaitable<http::Response> targets(std::shared_ptr<api::AppState>, http::Request req) {
  auto fields = http::query_fields(req, {"item"});
  if (!fields) co_return std::move(fields.error());
  auto item = fields->find("item");
  // A missing item is reported in plain text, unlike the JSON errors elsewhere.
  if (item == fields->end())
    co_return http::Response::text(400, "Failed to deserialize query string: missing field `item`");
  // An id whose kind cannot be read is refused before any disk work.
  if (!engine_core::library::kind_of(item->second))
    co_return api::api_error_str(400, "invalid_item", "Unknown library item.");
  auto build = [id = item->second] {
    // One program search is built and reused for every offer's installed test.
    auto search = default_program_search();
    json entries = json::array();
    for (const auto& offer : offers_for_item(id)) {
      entries.push_back({{"app", offer.app},
                         {"label", display_name(offer.app)},
                         {"action", offer.action},
                         {"hint", offer.label},
                         {"installed", find_target_program(offer.app, search).has_value()}});
    }
    return json{{"targets", std::move(entries)}};
  };
  auto out = co_await io::blocking(build);
  co_return http::Response::json(200, dump(out));
}

asio::awaitable<http::Response> accept(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  auto& table = state->handoffs;
  // The time is read before the lock; accepting gives the handoff a fresh answer window from this
  // moment.
  const auto now = table.now_ms();
  auto outcome = change(table, req.param("id"), caller->app, false, [now](Handoff& h) -> std::optional<std::string> {
    if (h.status != "pending") return refused_status(h);
    h.status = "accepted";
    h.expires_at = now + kAnswerWindowMs;
    return std::nullopt;
  });
  co_return answer_change(*state, std::move(outcome));
}

asio::awaitable<http::Response> reject(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body is checked before the caller, so a malformed body answers first.
  auto reply = read_reply(req);
  if (!reply) co_return std::move(reply.error());
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  // With no message, the record says "Declined.".
  auto message = reply->message.value_or("Declined.");
  // No status test: a receiver may decline whatever became of the handoff.
  auto outcome = change(state->handoffs, req.param("id"), caller->app, false,
                        [&message](Handoff& h) -> std::optional<std::string> {
                          h.status = "rejected";
                          h.message = message;
                          return std::nullopt;
                        });
  co_return answer_change(*state, std::move(outcome));
}

asio::awaitable<http::Response> complete(std::shared_ptr<api::AppState> state, http::Request req) {
  auto reply = read_reply(req);
  if (!reply) co_return std::move(reply.error());
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  auto outcome = change(state->handoffs, req.param("id"), caller->app, false,
                        [&reply](Handoff& h) -> std::optional<std::string> {
                          // Only an open handoff can be completed. The reply's result and message
                          // are moved into the record.
                          if (!is_open(h.status)) return refused_status(h);
                          h.status = "done";
                          h.message = std::move(reply->message);
                          h.result = std::move(reply->result);
                          return std::nullopt;
                        });
  // Links are taken from the returned copy and written on the blocking pool after the lock is
  // released. An exception from add_link is swallowed.
  if (outcome) {
    auto links = links_of(*outcome, state->handoffs.now_ms());
    if (!links.empty()) {
      // The links' fate does not change the answer.
      auto record = [library = state->library, links = std::move(links)]() mutable {
        for (auto& [id, link] : links) {
          try {
            (void)library->add_link(id, std::move(link));
          } catch (const std::exception&) {
          }
        }
      };
      co_await io::blocking(record);
    }
    // Emitted after every successful completion, even when no link was asked for.
    state->events.emit("library.changed", json::object());
  }
  co_return answer_change(*state, std::move(outcome));
}

asio::awaitable<http::Response> cancel(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  if (!caller) co_return no_caller();
  // Only the sending app can cancel, and only while the handoff is open.
  auto outcome = change(state->handoffs, req.param("id"), caller->app, true, [](Handoff& h) -> std::optional<std::string> {
    if (!is_open(h.status)) return refused_status(h);
    h.status = "cancelled";
    return std::nullopt;
  });
  co_return answer_change(*state, std::move(outcome));
}

asio::awaitable<void> expiry_task(std::shared_ptr<api::AppState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& table = state->handoffs;
  for (;;) {
    timer.expires_after(table.settings.sweep_period);
    co_await timer.async_wait(asio::use_awaitable);
    // Each sweep_period, sweep returns the records it changed, and each one is announced as a
    // handoff event.
    for (const auto& h : sweep(table, table.now_ms())) state->events.emit("handoff", handoff_to_value(h));
  }
}

}  // namespace zorvelle_engine::handoffs
