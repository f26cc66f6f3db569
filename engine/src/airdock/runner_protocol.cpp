/*
 * Builds and reads the lines exchanged with the runner. Runner text is masked and cut, and kept
 * values are masked and shortened. The Telegram block is included only when a plan needs it and a
 * connection and token exist. The start line is written in one piece, and each runner line's
 * nesting is checked before it is parsed.
 */
#include "airdock/runner_protocol.hpp"

#include "airdock/airdock_telegram.hpp"

#include <engine_core/airdock/trading.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <http/json.hpp>

#include <variant>

namespace zorvelle_engine::airdock_api {

namespace ad = engine_core::airdock;
using nlohmann::json;

std::string masked_cut(std::string_view text, std::size_t n, const std::vector<std::string>& secrets) {
  // Turning the text into valid UTF-8 first makes it a proper JSON string that `redact` can work
  // on.
  json value = engine_core::text::lossy_utf8(text);
  ad::flights::redact(value, secrets);
  // The cut comes after masking, so a secret straddling the cut point is already hidden.
  return std::string(engine_core::text::first_code_points(value.get_ref<const std::string&>(), n));
}

json masked_value(json value, const std::vector<std::string>& secrets) {
  ad::flights::redact(value, secrets);
  return ad::flights::shorten(std::move(value));
}

bool plan_uses_telegram(const ad::plan::FlightPlan& plan) {
  for (const auto& trigger : plan.triggers)
    if (std::holds_alternative<ad::plan::TelegramTrigger>(trigger.kind)) return true;
  for (const auto& step : plan.steps)
    if (ad::plan::step_uses_telegram_send(step)) return true;
  return false;
}

json runner_telegram_chats(const ad::plan::FlightPlan& plan, const ad::telegram::Telegram& telegram) {
  json chats = json::object();
  for (const std::string& alias : plan.permissions.telegram)
    if (auto chat = telegram.allowed(alias)) chats[alias] = chat->id;
  return chats;
}

TelegramBlock telegram_block(const ad::Airdock& store, const ad::plan::FlightPlan& plan) {
  // A default TelegramBlock has a null value and no token, which is the "none" case.
  if (!plan_uses_telegram(plan) || !store.telegram().connected()) return {};
  auto token = store.vault().get(airdock_telegram::kTokenName);
  if (!token) return {};
  auto connected = store.telegram().get();
  json block = {{"api", airdock_telegram::api_base()},
                {"chats", runner_telegram_chats(plan, store.telegram())},
                {"token", *token},
                {"username", connected ? connected->username : std::string()}};
  return {std::move(block), std::move(*token)};
}

std::string start_line_text(const StartLine& start) {
  const auto& flight = *start.flight;
  json secrets = json::object();
  // The secrets go into a JSON object, whose keys nlohmann::json keeps sorted.
  for (const auto& [name, value] : *start.secrets) secrets[name] = value;
  json domains = json::array();
  for (std::string_view host : ad::trading::DOMAINS) domains.push_back(std::string(host));
  json line = {
      {"engine", {{"app", "airdock"}, {"port", start.port}}},
      {"flight",
       {{"botId", flight.bot_id},
        {"id", flight.id},
        {"mode", std::string(ad::flights::mode_name(flight.mode))},
        {"trigger", flight.trigger.to_value()},
        {"version", flight.version}}},
      {"paths",
       {{"airdock", engine_core::paths::airdock_dir().string()},
        {"clients", engine_core::paths::clients_dir().string()}}},
      {"plan", start.plan->to_value()},
      {"protocol", kProtocolVersion},
      {"secrets", std::move(secrets)},
      {"telegram", start.telegram},
      {"tradingDomains", std::move(domains)},
      {"type", "start"},
  };
  // Compact output with non-ASCII kept as is; invalid UTF-8 is replaced rather than thrown on, and
  // the newline ends the line.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<json> parse_runner_line(std::string_view line) {
  // Nesting is checked on the raw text, so text nested deeper than a plan allows is never handed
  // to the parser.
  if (!http::json_nesting_within(line, ad::plan::kMaxDepth)) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string text_member(const json& line, std::string_view key) {
  if (!line.is_object()) return {};
  auto it = line.find(key);
  // A non-object line, a missing key and a non-string value all give the empty text.
  if (it == line.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace zorvelle_engine::airdock_api
