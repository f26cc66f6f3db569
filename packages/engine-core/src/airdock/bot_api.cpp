/*
 * Sends one Telegram Bot API call as a JSON POST and returns either the answer's "result" value or
 * a TelegramError holding a status and a message. bot_api takes its base address from an
 * environment variable, or the public API when that is unset or unusable, with trailing slashes
 * dropped. It checks that the base parses, passes the host check and is http or https, then builds
 * base + "/bot" + escaped token + "/" + method. Every failure message passes through one lambda,
 * which strips the raw token and its escaped form. The answer is size-capped, depth-checked and
 * parsed before its "ok" member is looked at.
 */
#include <engine_core/airdock/bot_api.hpp>

#include <engine_core/common/net.hpp>
#include <engine_core/common/text.hpp>
#include <http/json.hpp>
#include <http/url.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace engine_core::airdock::telegram {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Prefix for failures where no usable HTTP answer exists; it also opens the messages for a bad
// base address, which is refused before anything is sent.
constexpr const char* kNoAnswer = "Telegram did not answer: ";
constexpr const char* kOddAnswer = "Telegram sent an unexpected answer: ";
// The default message of a refusal; the answer's "description" replaces it when that member is a
// string.
constexpr const char* kRefused = "Telegram refused the request.";

// A token character that would end the path segment or start an escape is sent escaped,
// so the call always reaches the method it names. Real tokens ("123:AbC-_") pass as they are.
std::string path_segment(std::string_view token) {
  // Unreserved and sub-delimiter characters, plus ':' and '@', stay literal; '/', '?', '#', '%',
  // spaces and every byte above 0x7F are escaped.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(token.size());
  // Iterating as unsigned char keeps high bytes positive, so each is written as exactly two hex
  // digits: a space becomes %20 and byte 0xC3 becomes %C3.
  for (unsigned char c : token) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Failure texts come from code that may have seen the request address.
std::string without(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop below would never stop, so the text
  // is returned as it is.
  if (secret.empty()) return text;
  // Every occurrence is replaced: "bad 1:A at 1:A" with secret "1:A" becomes "bad … at …".
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "…");
  return text;
}

// Keeps the low 16 bits so any status fits the error's field; 70000 would become 4464.
std::uint16_t low_bits(std::uint64_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }

// The error of a JSON answer whose "ok" is not the boolean true.
TelegramError refusal(const json& answer, unsigned http_status) {
  // Starts from the HTTP status and the fixed text, so an answer that is not an object, such as an
  // array or a number, still yields an error.
  TelegramError e{low_bits(http_status), kRefused};
  if (!answer.is_object()) return e;
  // A non-negative "error_code" replaces the HTTP status, while negative or non-integer codes are
  // ignored. The unsigned case is tested first because the JSON library stores parsed non-negative
  // integers as unsigned.
  if (auto code = answer.find("error_code"); code != answer.end()) {
    if (code->is_number_unsigned())
      e.status = low_bits(code->get<std::uint64_t>());
    else if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
      e.status = low_bits(static_cast<std::uint64_t>(code->get<std::int64_t>()));
  }
  if (auto text = answer.find("description"); text != answer.end() && text->is_string())
    e.message = text->get<std::string>();
  return e;
}

}  // namespace

std::string api_base_from(const char* value) {
  if (value) {
    std::string_view v = value;
    if (text::valid_utf8(v) && !text::trim(v).empty()) {
      while (!v.empty() && v.back() == '/') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return std::string(kPublicApi);
}

// The variable is read again on every call, so a changed environment applies from the next request
// on.
std::string api_base() { return api_base_from(std::getenv(std::string(kApiVariable).c_str())); }

http::Client telegram_client() {
  // If the purpose-specific builder fails, a default client is built without the overall timeout
  // setting.
  auto built = net::client_builder(std::string(kPurpose)).overall_timeout(kRequestTimeout).build();
  if (!built) built = http::Client::builder().build();
  return std::move(*built);
}

asio::awaitable<CallResult> bot_api(const http::Client& client, std::string token, std::string method,
                                    json body) {
  const std::string base = api_base();
  const std::string segment = path_segment(token);
  // The message is cleaned of the raw token first and then of its escaped form, since a client
  // error may quote either one.
  auto fail = [&](unsigned status, const std::string& message) {
    auto clean = without(without(message, token), segment);
    return CallResult(std::unexpected(TelegramError{low_bits(status), std::move(clean)}));
  };

  // Refused here, with the base alone: the client's words would name the whole address,
  // and a base without a host could make part of the token the host.
  auto parsed = http::Url::parse(base);
  // Status 0 in these failures means that no HTTP answer was received.
  if (!parsed) co_return fail(0, fmt::format("{}Invalid address: {}", kNoAnswer, parsed.error()));
  if (auto allowed = net::check_host(parsed->host(), kPurpose); !allowed) co_return fail(0, allowed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    co_return fail(0, fmt::format("{}The address {} is not an http or https address.", kNoAnswer, base));

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/bot" + segment + "/" + method;
  req.secret_in_address = true;
  req.headers.set("Content-Type", "application/json");
  // The body is dumped compactly, and invalid UTF-8 inside strings is replaced instead of
  // throwing, so a body with bad bytes is still sent.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sending = client.send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return fail(0, kNoAnswer + res.error());

  // The status is taken before the body is read, so a failed or unparsable body still reports it.
  const unsigned status = res->status();
  auto reading = res->read_all(kMaxAnswerBytes);
  auto text = co_await std::move(reading);
  if (!text) co_return fail(status, kOddAnswer + text.error());
  // Depth is checked on the raw text before parsing, so an answer that nests too deeply is refused
  // without being built.
  if (!http::json_nesting_within(*text))
    co_return fail(status, fmt::format("{}it nests deeper than {} levels.", kOddAnswer, http::kMaxJsonDepth));
  json answer;
  try {
    answer = json::parse(*text);
  } catch (const json::exception& e) {
    co_return fail(status, kOddAnswer + std::string(e.what()));
  }

  if (answer.is_object()) {
    auto ok = answer.find("ok");
    // Only a boolean true counts as success; "ok": 1 or "ok": "true" goes to the refusal path.
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = answer.find("result");
      // A success without a "result" member yields JSON null, not an error.
      co_return result == answer.end() ? json(nullptr) : std::move(*result);
    }
  }
  // The refusal's status may come from "error_code" instead of the HTTP status, and fail still
  // masks the token in its description.
  auto refused = refusal(answer, status);
  co_return fail(refused.status, refused.message);
}

}  // namespace engine_core::airdock::telegram
