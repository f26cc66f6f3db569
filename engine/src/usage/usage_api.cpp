/*
 * Turns each model reply into one ledger recording plus its events, and serves the usage, clearing
 * and price routes. A UsageMeter carries a reply's tap, pricing and request labels. settle runs
 * from its destructor or its move assignment, and armed_ makes it happen at most once: a
 * moved-from meter is disarmed. MeteredStream passes upstream chunks through the meter's tap, and
 * resetting its optional meter is what triggers settling. flush_loop writes the ledger on the
 * blocking pool at a fixed period.
 */
#include "usage/usage_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"

#include <engine_core/usage/prices.hpp>
#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace zorvelle_engine::usage_api {

namespace asio = boost::asio;
using engine_core::usage::Cost;
using nlohmann::json;

// Maps each pricing alternative to the "source" reported in events; Hosted reports "zorvelle".
std::string_view Pricing::source() const {
  struct {
    std::string_view operator()(const Local&) const { return "local"; }
    std::string_view operator()(const Custom&) const { return "custom"; }
    std::string_view operator()(const Hosted&) const { return "zorvelle"; }
  } name;
  return std::visit(name, value);
}

// name, run, label and task start empty and are filled by the caller; armed_ starts true, so even
// an untouched meter settles.
UsageMeter::UsageMeter(std::string app_id, std::string model_name, engine_core::usage::Tap reply_tap,
                       Pricing how, std::shared_ptr<engine_core::usage::Usage> ledger,
                       engine_core::events::EventBus bus)
    : app(std::move(app_id)),
      model(std::move(model_name)),
      tap(std::move(reply_tap)),
      pricing(std::move(how)),
      usage(std::move(ledger)),
      events(std::move(bus)) {}

// exchange leaves o disarmed, so only the new meter settles the reply and o's destructor does
// nothing.
UsageMeter::UsageMeter(UsageMeter&& o) noexcept
    : app(std::move(o.app)),
      model(std::move(o.model)),
      tap(std::move(o.tap)),
      name(std::move(o.name)),
      run(std::move(o.run)),
      label(std::move(o.label)),
      task(std::move(o.task)),
      pricing(std::move(o.pricing)),
      usage(std::move(o.usage)),
      events(std::move(o.events)),
      armed_(std::exchange(o.armed_, false)) {}

// The reply being overwritten is settled first, so it is not lost. The self-check matters: without
// it, settle would disarm this meter and the exchange would then leave it disarmed, dropping its
// own reply.
UsageMeter& UsageMeter::operator=(UsageMeter&& o) noexcept {
  if (this != &o) {
    settle();
    app = std::move(o.app);
    model = std::move(o.model);
    tap = std::move(o.tap);
    name = std::move(o.name);
    run = std::move(o.run);
    label = std::move(o.label);
    task = std::move(o.task);
    pricing = std::move(o.pricing);
    usage = std::move(o.usage);
    events = std::move(o.events);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

UsageMeter::~UsageMeter() { settle(); }

// Callable only on an rvalue: it swaps the pricing for a table lookup and moves the meter out,
// leaving the old object disarmed by the move constructor.
UsageMeter UsageMeter::priced(std::string_view price_model, std::string_view base_url) && {
  pricing.value = Pricing::Custom{std::string(price_model), std::string(base_url)};
  return std::move(*this);
}

namespace {

// A missing key becomes null, so the hosted event always carries all four keys.
json member_or_null(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(); }

// Custom pricing looks up the table by its own model and base URL, and a miss is Unpriced. Hosted
// pricing takes the settlement's numeric "credits" in thousandths, with negatives clamped to 0:
// 1.25 credits gives 1250. A missing or non-numeric value is Unpriced. Local is always Free.
Cost cost_of(const Pricing& pricing, const engine_core::usage::Counts& counts,
             const std::optional<json>& settlement) {
  if (const auto* custom = std::get_if<Pricing::Custom>(&pricing.value)) {
    if (auto micros = engine_core::prices::cost_micros(custom->model, custom->base_url, counts))
      return Cost{Cost::Micros{*micros}};
    return Cost{Cost::Unpriced{}};
  }
  if (std::holds_alternative<Pricing::Hosted>(pricing.value)) {
    if (settlement && settlement->is_object()) {
      auto credits = settlement->find("credits");
      if (credits != settlement->end() && credits->is_number())
        return Cost{Cost::CreditMilli{
            engine_core::usage::round_clamped(std::max(credits->get<double>(), 0.0) * 1000)}};
    }
    return Cost{Cost::Unpriced{}};
  }
  return Cost{Cost::Free{}};
}

}  // namespace

// The exchange disarms before anything can throw. The ledger is recorded before any event, so
// listeners reading usage after "usage.changed" see this reply.
void UsageMeter::settle() noexcept {
  if (!std::exchange(armed_, false) || !usage) return;
  try {
    auto counts = tap.counts();
    if (!counts) return;  // the upstream refused: nothing was used
    // May be present under any pricing; "hosted.usage" is sent whenever it is, even though only
    // Hosted takes its cost from it.
    auto settlement = tap.settlement();
    auto cost = cost_of(pricing, *counts, settlement);
    usage->record(app, name ? std::optional<std::string_view>(*name) : std::nullopt, model, *counts, cost);

    // Events nobody receives are not even built. Their members are set one by one: a braced
    // list would build each pair as an array first, a few dozen allocations per chat.
    if (events.wants("usage.changed")) {
      json changed = json::object();
      changed["app"] = app;
      events.emit("usage.changed", std::move(changed));
    }
    if (settlement && events.wants("hosted.usage")) {
      json hosted = json::object();
      hosted["app"] = app;
      hosted["run"] = text_or_null(run);
      hosted["task"] = text_or_null(task);
      hosted["model"] = model;
      for (const char* key : {"credits", "source", "balance", "included"})
        hosted[key] = member_or_null(*settlement, key);
      events.emit("hosted.usage", std::move(hosted));
    }
    // The ledger and the other events are already done, so leaving here skips only building this
    // payload.
    if (!events.wants("usage.request")) return;
    const auto* micros = std::get_if<Cost::Micros>(&cost.value);
    const auto* credits = std::get_if<Cost::CreditMilli>(&cost.value);
    json request = json::object();
    request["app"] = app;
    request["run"] = text_or_null(run);
    request["label"] = text_or_null(label);
    request["model"] = model;
    request["source"] = pricing.source();
    request["input"] = counts->input;
    request["cacheRead"] = counts->cache_read;
    request["cacheWrite"] = counts->cache_write;
    request["output"] = counts->output;
    request["reasoning"] = counts->reasoning;
    request["estimated"] = counts->estimated;
    // Micros become dollars, e.g. 2500 gives 0.0025; any other cost gives null. Credits are the
    // reverse of cost_of's scaling: 1250 gives 1.25.
    request["costUsd"] = micros ? json(static_cast<double>(micros->amount) / 1'000'000.0) : json();
    request["unpriced"] = std::holds_alternative<Cost::Unpriced>(cost.value);
    request["credits"] = credits ? json(static_cast<double>(credits->amount) / 1'000.0) : json();
    // The settlement's own "source", kept apart from "source" above, which names the pricing.
    request["billed"] = settlement ? member_or_null(*settlement, "source") : json();
    events.emit("usage.request", std::move(request));
  } catch (...) {
    // Settling runs in a destructor: a failure costs this one recording, never the engine.
  }
}

namespace {

// Holds the meter in an optional so next() can settle it at a chosen moment; if the stream is
// dropped first, the meter's destructor settles it.
class MeteredStream final : public http::BodyStream {
 public:
  MeteredStream(std::shared_ptr<http::BodyStream> upstream, UsageMeter meter)
      : upstream_(std::move(upstream)), meter_(std::move(meter)) {}

  // Reached once the upstream has ended or failed. Resetting an already empty optional does
  // nothing, so repeated calls stay harmless.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!upstream_) {
      meter_.reset();  // settles once the tap's last bytes went out
      co_return std::nullopt;
    }
    // Loops because the tap may hold a whole chunk back, with feed returning nothing; it keeps
    // reading until the tap yields bytes or the upstream ends.
    for (;;) {
      std::optional<std::string> chunk;
      std::exception_ptr failed;
      try {
        chunk = co_await upstream_->next();
      } catch (...) {
        failed = std::current_exception();
      }
      // On failure, the upstream is dropped and the meter settles with whatever the tap counted so
      // far, before the error reaches the app.
      if (failed) {
        upstream_.reset();
        meter_.reset();
        std::rethrow_exception(failed);
      }
      // At the end, finish releases what the tap held back. If nothing is left, the meter settles
      // now; otherwise the bytes go out and the next call settles.
      if (!chunk) {
        upstream_.reset();
        auto rest = meter_->tap.finish();
        if (rest.empty()) {
          meter_.reset();
          co_return std::nullopt;
        }
        co_return rest;
      }
      auto out = meter_->tap.feed(*chunk);
      if (!out.empty()) co_return out;
    }
  }

  // True once the upstream is gone, since next() then answers at once.
  bool ready() const override { return !upstream_ || upstream_->ready(); }

 private:
  std::shared_ptr<http::BodyStream> upstream_;
  std::optional<UsageMeter> meter_;
};

}  // namespace

std::shared_ptr<http::BodyStream> metered_stream(std::shared_ptr<http::BodyStream> upstream,
                                                 UsageMeter meter) {
  return std::make_shared<MeteredStream>(std::move(upstream), std::move(meter));
}

// Optional cache prices and the note become null. longContext is null unless the row has one, in
// which case it holds threshold, input and output.
json price_list() {
  auto rows = json::array();
  for (const auto& p : engine_core::prices::PRICES) {
    auto optional_number = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
    json long_context;
    if (p.long_context)
      long_context = {{"threshold", p.long_context->threshold},
                      {"input", p.long_context->input},
                      {"output", p.long_context->output}};
    rows.push_back({{"id", p.id},
                    {"provider", p.provider},
                    {"name", p.name},
                    {"input", p.input},
                    {"output", p.output},
                    {"cacheRead", optional_number(p.cache_read)},
                    {"cacheWrite", optional_number(p.cache_write)},
                    {"longContext", long_context},
                    {"source", p.source},
                    {"note", p.note ? json(*p.note) : json()}});
  }
  return {{"asOf", engine_core::prices::kAsOf},
          {"bedrockRegional", engine_core::prices::kBedrockRegional},
          {"prices", std::move(rows)}};
}

namespace {
// Keeps the ledger view's key order; the replace handler substitutes invalid UTF-8 instead of
// throwing.
http::Response json_answer(const nlohmann::ordered_json& body) {
  return http::Response::json(200, body.dump(-1, ' ', false, json::error_handler_t::replace));
}
}  // namespace

asio::awaitable<http::Response> get_usage(std::shared_ptr<api::AppState> state, http::Request) {
  co_return json_answer(state->usage->view());
}

// Hub only. The clear runs on the blocking pool, then "usage.changed" goes out and the answer is
// the view read after clearing.
asio::awaitable<http::Response> clear_usage(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");
  // Named, not a temporary of the co_await expression (g++ 12 would destroy it twice).
  auto clear = [ledger = state->usage] { ledger->clear(); };
  co_await io::blocking(clear);
  state->events.emit("usage.changed", json::object());
  co_return json_answer(state->usage->view());
}

// Rebuilt from the table on every request.
asio::awaitable<http::Response> get_prices(std::shared_ptr<api::AppState>, http::Request) {
  co_return http::Response::json(200, price_list().dump(-1, ' ', false, json::error_handler_t::replace));
}

// The timer is re-armed after each flush, so the wait counts from the end of the previous write: a
// 5 s period with a 1 s write starts one every 6 s.
asio::awaitable<void> flush_loop(std::shared_ptr<engine_core::usage::Usage> usage,
                                 std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto write = [usage] { usage->flush(); };
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await io::blocking(write);
  }
}

// Not a coroutine: it hands over the ledger loop without awaiting anything itself.
asio::awaitable<void> flush_loop(std::shared_ptr<api::AppState> state) {
  // 5 seconds is passed as 5000 ms.
  return flush_loop(state->usage, std::chrono::seconds(5));
}

}  // namespace zorvelle_engine::usage_api
