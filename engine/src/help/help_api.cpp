/*
 * Relays help questions and quota checks to the backend. relay gets the signed-in user's access
 * token, then the process-wide device id and the shared HTTP client; call_backend sends one
 * request, and backend_answer turns the reply into the engine's response. DeviceId works out the
 * device id once per process: the first readable seed file, or a newly written UUID, hashed with
 * SHA-256. ask also emits a help.usage event with the quota member of a successful answer. A
 * missing session or a failed token answers 401 or 502 before any backend request is made.
 */
#include "help/help_api.hpp"

#include "host/errors.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <http/extract.hpp>
#include <http/json.hpp>
#include <io/blocking.hpp>

#include <openssl/evp.h>

#include <array>
#include <string_view>
#include <utility>

namespace zorvelle_engine::help_api {

namespace asio = boost::asio;
using engine_core::account::AccessToken;
using nlohmann::json;

namespace {

// Seeds are a few dozen bytes; anything far bigger is not one.
constexpr std::size_t kMaxSeedFile = 64 * 1024;

// Reads at most kMaxSeedFile bytes. A file that cannot be read, is not valid UTF-8 or holds only
// whitespace gives no seed, so the caller moves on to the next file.
std::optional<std::string> seed_in(const std::filesystem::path& file) {
  auto text = engine_core::files::read_bounded(file, kMaxSeedFile, true);
  if (!text || !engine_core::text::valid_utf8(*text)) return std::nullopt;
  auto seed = engine_core::text::trim(*text);
  if (seed.empty()) return std::nullopt;
  return std::string(seed);
}

std::string backend_base(const api::AppState& state) { return state.account.config().backend_base(); }

// Built on first use and kept: it holds no per-user state. Its redirect policy follows
// nothing, and a request carrying the token would never follow one anyway.
const http::Result<http::Client>& client() {
  // A function-local static is built once, even with concurrent callers. A build failure is kept
  // as well, so every later relay answers with that same error.
  static const http::Result<http::Client> built = http::Client::builder().build();
  return built;
}

DeviceId& device_ids() {
  // One DeviceId per process, so its cached id and its single-flight work are shared by all
  // requests.
  static DeviceId ids(default_seed_files);
  return ids;
}

// No session answers 401 with a fixed sign-in message, and a failed fetch answers 502 with the
// account's own text. Only a real token goes on.
asio::awaitable<std::expected<std::string, http::Response>> access_token(api::AppState& state) {
  using Out = std::expected<std::string, http::Response>;
  auto pending = state.account.access_token();
  auto token = co_await std::move(pending);
  if (token.kind == AccessToken::Kind::no_session)
    co_return Out(std::unexpect, api::api_error_str(401, "sign_in_required",
                                                    "Sign in to Zorvelle Hub to ask Help in the cloud."));
  if (token.kind == AccessToken::Kind::failed)
    co_return Out(std::unexpect, api::api_error(502, "sign_in_failed", std::move(token.text)));
  co_return Out(std::move(token.text));
}

asio::awaitable<Answer> relay(std::shared_ptr<api::AppState> state, std::string method, std::string path,
                              std::optional<std::string> body, std::chrono::milliseconds timeout) {
  // The token comes before the device id, so a signed-out user gets 401 without any seed file
  // being read or written.
  auto pending_token = access_token(*state);
  auto token = co_await std::move(pending_token);
  if (!token) co_return Answer{std::move(token.error()), std::nullopt};
  auto pending_id = device_ids().get();
  auto device = co_await std::move(pending_id);

  const auto& built = client();
  // A client that could not be built is reported like an unreachable backend: backend_answer turns
  // its error into a 502.
  if (!built) co_return backend_answer(http::Result<BackendReply>(std::unexpect, built.error()));
  BackendCall call{std::move(method), backend_base(*state) + path,
                   std::move(*token), std::move(device),
                   std::move(body),   timeout};
  auto pending_reply = call_backend(*built, std::move(call));
  auto reply = co_await std::move(pending_reply);
  co_return backend_answer(reply);
}

}  // namespace

SeedFiles default_seed_files() {
  SeedFiles files;
  files.help_device = engine_core::paths::home() / "help-device";
  return files;
}

std::string device_seed(const SeedFiles& files) {
  // Once the machine id is readable, the help-device file is never read or written.
  if (auto seed = seed_in(files.machine_id)) return *seed;
  if (auto seed = seed_in(files.help_device)) return *seed;
  auto made = engine_core::random::uuid_v4();
  // Whole or not at all; when it cannot be written the seed serves this run only.
  (void)engine_core::files::write_atomic(files.help_device, made, 0600);
  return made;
}

std::string device_id_of(std::string_view seed) {
  // A fixed prefix is hashed with the seed, so the id is not the seed's bare hash. The 32-byte
  // SHA-256 digest becomes 64 hex digits, and the same seed always gives the same id.
  std::string input = "wobbly-ticket:";
  input.append(seed);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
  return engine_core::random::hex(md.data(), len);
}

asio::awaitable<std::string> DeviceId::get() {
  {
    std::lock_guard g(mu_);
    // Fast path: once the id is known, no single-flight run starts. The copy is taken under the
    // lock, which is released before co_return.
    if (id_) {
      std::string known = *id_;
      co_return known;
    }
  }
  // Callers that miss the cache while a compute is running join that run instead of reading the
  // seed files again.
  auto pending = flight_.run([this] { return compute(this); });
  std::string id = co_await std::move(pending);
  co_return id;
}

asio::awaitable<std::string> DeviceId::compute(DeviceId* self) {
  {
    std::lock_guard g(self->mu_);
    // Checked again because an earlier run may have stored the id between get's check and the
    // start of this run.
    if (self->id_) {
      std::string known = *self->id_;
      co_return known;
    }
  }
  const SeedFiles files = self->files_();
  auto work = [&files] { return device_id_of(device_seed(files)); };
  // Reading the seed, the possible file write and the hashing run as blocking work. `files` stays
  // alive because this coroutine waits for that work.
  std::string made = co_await io::blocking(work);
  std::lock_guard g(self->mu_);
  // The first id stored wins, so every caller sees the same id.
  if (!self->id_) self->id_ = std::move(made);
  std::string kept = *self->id_;
  co_return kept;
}

asio::awaitable<http::Result<BackendReply>> call_backend(const http::Client& client, BackendCall call) {
  using Out = http::Result<BackendReply>;
  http::ClientRequest out;
  out.method = std::move(call.method);
  out.url = std::move(call.url);
  out.headers.set("authorization", "Bearer " + call.token);
  out.headers.set("x-zorvelle-device", std::move(call.device));
  if (call.body) {
    out.headers.set("content-type", "application/json");
    out.body = std::move(*call.body);
  }
  out.timeouts.overall = call.timeout;
  auto pending = client.send(std::move(out));
  auto res = co_await std::move(pending);
  if (!res) co_return Out(std::unexpect, std::move(res.error()));
  // The body is read up to kMaxAnswer, which is 8 << 20 = 8,388,608 bytes.
  auto pending_body = res->read_all(kMaxAnswer);
  auto body = co_await std::move(pending_body);
  // An answer cut short or past the bound is no answer: only a whole body can count as empty.
  if (!body) co_return Out(std::unexpect, std::move(body.error()));
  co_return BackendReply{res->status(), std::move(*body)};
}

Answer backend_answer(const http::Result<BackendReply>& reply) {
  if (!reply)
    return {api::api_error(502, "zorvelle_unreachable", "Could not reach Zorvelle: " + reply.error()),
            std::nullopt};
  // A body that does not parse becomes null instead of failing the answer.
  json value = http::parse_json(reply->body);
  if (value.is_discarded()) value = nullptr;
  // Any status up to 399 counts as success and is answered as 200 with the parsed value, so a 3xx
  // reply is also passed on as 200.
  if (reply->status <= 399) return {http::json_response(200, value), value};

  // The backend's other error members are kept. statusCode, message and error are dropped, and
  // code and message are set below.
  json error = json::object();
  if (value.is_object())
    for (auto& [key, member] : value.items())
      if (key != "statusCode" && key != "message" && key != "error") error[key] = member;
  // A member counts only when it is a non-empty string; otherwise the defaults below apply.
  auto text_member = [&value](const char* name) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::nullopt;
    return it->get<std::string>();
  };
  const unsigned status = reply->status;
  std::string code;
  // The backend's own error string wins as the code. Without it, the status picks one: for
  // example, a 429 with body {} gives help_limit and a 503 gives help_unavailable.
  if (auto given = text_member("error"))
    code = std::move(*given);
  else if (status == 401)
    code = "sign_in_required";
  else if (status == 429)
    code = "help_limit";
  else if (status >= 500)
    code = "help_unavailable";
  else
    code = "help_error";
  std::string message;
  // A 401 always gets the fixed sign-in message, even when the backend sent its own.
  if (status == 401)
    message = "Sign in to Zorvelle Hub again to ask Help in the cloud.";
  else if (auto given = text_member("message"))
    message = std::move(*given);
  else
    message = "Help is not available right now. Try again in a moment.";
  error["code"] = std::move(code);
  error["message"] = std::move(message);
  json answer = json::object();
  answer["error"] = std::move(error);
  // The backend's status is passed through: a 429 reply answers 429 with
  // {"error":{"code":"help_limit",...}}.
  return {http::json_response(status, answer), std::nullopt};
}

json quota_of(const json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("quota");
  // The member is returned as it is, of any type. A non-object value, or one without quota, gives
  // null.
  return it == value.end() ? json(nullptr) : *it;
}

asio::awaitable<http::Response> ask(std::shared_ptr<api::AppState> state, http::Request req) {
  // The size is checked before any token or network work. The body is forwarded unparsed.
  if (req.body.size() > kMaxQuestion)
    co_return api::api_error_str(413, "too_large", "The question is too long.");
  auto pending = relay(state, "POST", "/help/v1/ask", std::move(req.body), kAskTimeout);
  auto answer = co_await std::move(pending);
  // The event goes out only on success; a success without a quota member emits null.
  if (answer.value) state->events.emit("help.usage", quota_of(*answer.value));
  co_return std::move(answer.response);
}

asio::awaitable<http::Response> quota(std::shared_ptr<api::AppState> state, http::Request) {
  // No body, so no content type is sent, and the shorter quota timeout applies.
  auto pending = relay(state, "GET", "/help/v1/quota", std::nullopt, kQuotaTimeout);
  auto answer = co_await std::move(pending);
  co_return std::move(answer.response);
}

}  // namespace zorvelle_engine::help_api
