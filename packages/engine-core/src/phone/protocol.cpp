/*
 * Wire helpers for the relay link: they turn the backend URL into the websocket URL, parse and
 * serialize relay messages, check device ids and build rpc:response envelopes. wait_state reads
 * the engine's GPU status through the shape-tolerant member helpers and reports where a phone
 * conversation stands: null when it is neither loading nor queued, otherwise a "loading" or
 * "waiting" object worded for display. set_header keeps control characters out of outgoing
 * headers.
 */
#include <engine_core/phone/protocol.hpp>

#include <http/json.hpp>

#include "members.hpp"

#include <array>
#include <utility>

namespace engine_core::phone_link {

using nlohmann::json;

using detail::array_member;
using detail::member;
using detail::string_member;

namespace {

// Only the first occurrence is replaced, so the scheme swap in relay_url touches just the scheme.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> count_member(const json& obj, std::string_view key) {
  // Unsigned values and non-negative signed integers pass; floats, negatives and non-numbers give
  // nullopt.
  auto* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return std::uint64_t(m->get<std::int64_t>());
  return std::nullopt;
}

// A job is this chat's only when its app is "mobile" and its run equals the conversation id.
bool is_own(const json& job, std::string_view conversation) {
  return string_member(job, "app") == "mobile" && string_member(job, "run") == conversation;
}

std::string who(const json* holder) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {
      {{"hub", "Hub"},
       {"studio", "Studio"},
       {"airdock", "Airdock"},
       {"tinkery", "Tinkery"},
       {"ide", "IDE"},
       {"cli", "CLI"},
       {"cli-plus", "CLI+"},
       {"cloud", "Cloud"}}};
  // No holder reads as "another job", while a holder without a string app gives an empty string;
  // "app:" ids use their label, table ids use display names, and other ids pass through raw.
  if (!holder) return "another job";
  auto app = string_member(*holder, "app");
  if (!app) return "";
  if (*app == "mobile") return "another chat from your phone";
  if (app->starts_with("app:")) {
    auto label = string_member(*holder, "label");
    return label && !label->empty() ? *label : "a connected app";
  }
  for (const auto& [id, name] : kNames)
    if (*app == id) return std::string(name);
  return *app;
}

}  // namespace

std::string relay_url(std::string_view backend) {
  // Trailing slashes are dropped, an http or https scheme becomes ws or wss, and "/ws" is
  // appended.
  std::string url(backend);
  while (!url.empty() && url.back() == '/') url.pop_back();
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  return url + "/ws";
}

std::optional<json> read_message(std::string_view text) {
  // Depth is checked before parsing so deep nesting never reaches the recursive parser; parsing
  // with exceptions off yields a discarded value, which fails the object check.
  if (!http::json_nesting_within(text, kMaxMessageDepth)) return std::nullopt;
  auto value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  return value;
}

std::string to_message(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool valid_device_id(std::string_view id) {
  // 8 to 64 characters, each an ASCII letter, digit or hyphen.
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

json unsupported(std::string_view id) {
  return {{"type", "rpc:response"}, {"id", id}, {"ok", false}, {"error", {{"code", "E_UNSUPPORTED"}}}};
}

json response_ok(std::string_view id, json result) {
  return {{"type", "rpc:response"}, {"id", id}, {"ok", true}, {"result", std::move(result)}};
}

json response_error(std::string_view id, std::string_view code, std::string_view message) {
  return {
      {"type", "rpc:response"}, {"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

json wait_state(const json& gpu, std::string_view conversation, std::uint64_t now_ms) {
  // An empty conversation never matches a job, so it reports nothing.
  if (conversation.empty()) return nullptr;
  const json& active = array_member(gpu, "active");
  for (const auto& job : active) {
    if (!is_own(job, conversation)) continue;
    auto* loading = member(job, "loading");
    if (!loading || !loading->is_object()) continue;
    std::string model =
        string_member(job, "modelName").value_or(string_member(job, "model").value_or("the model"));
    json left = nullptr;
    // Without a usable estimate leftMs stays null; a missing "since" counts as now, giving the
    // whole estimate. With since 1000, estimate 5000 and now 4000, leftMs is 2000, and an end
    // already passed gives 0.
    if (auto estimate = count_member(*loading, "estimateMs")) {
      std::uint64_t since = count_member(*loading, "since").value_or(now_ms);
      // The sum saturates at UINT64_MAX instead of wrapping.
      std::uint64_t end = since > UINT64_MAX - *estimate ? UINT64_MAX : since + *estimate;
      left = end > now_ms ? end - now_ms : 0;
    }
    return {{"state", "loading"}, {"model", model}, {"leftMs", left}};
  }
  const json* queued = nullptr;
  for (const auto& job : array_member(gpu, "queue"))
    if (is_own(job, conversation)) {
      queued = &job;
      break;
    }
  // Not loading and not queued means nothing to report.
  if (!queued) return nullptr;

  bool holding = false;
  if (auto* h = member(gpu, "holding"); h && h->is_boolean()) holding = h->get<bool>();
  // Preferred holder: the first active job from someone else, then this chat's own active job,
  // then, with nothing active while the GPU is held, the most recent job.
  const json* holder = nullptr;
  for (const auto& job : active)
    if (!is_own(job, conversation)) {
      holder = &job;
      break;
    }
  if (!holder && !active.empty()) holder = &active.front();
  if (!holder && active.empty() && holding) {
    const json& recent = array_member(gpu, "recent");
    if (!recent.empty()) holder = &recent.front();
  }

  auto owner = string_member(gpu, "owner");
  std::string model =
      string_member(gpu, "ownerModelName").value_or(string_member(gpu, "ownerModel").value_or("its model"));
  std::string doing;
  // Image and video owners get fixed wording; with the GPU held but idle the holder "may
  // continue", otherwise it "is answering".
  if (owner == "image")
    doing = "is making an image";
  else if (owner == "video")
    doing = "is making a video";
  else if (holding && active.empty())
    doing = "may continue with " + model;
  else
    doing = "is answering with " + model;

  return {{"state", "waiting"},
          {"position", count_member(*queued, "position").value_or(1)},
          {"who", who(holder)},
          {"doing", doing}};
}

void set_header(http::Headers& headers, std::string_view name, std::string_view value) {
  // Any control character other than tab, or DEL, drops the whole header silently instead of
  // sending a partial or broken value.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return;
  headers.set(name, std::string(value));
}

}  // namespace engine_core::phone_link
