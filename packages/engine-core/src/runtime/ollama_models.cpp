/*
 * Talks to the local runtime's HTTP API. It lists installed models from /api/tags, marked with
 * what /api/ps reports as loaded. It unloads models by posting generate requests with keep_alive 0
 * and polling /api/ps until they go or a deadline passes, and it deletes models. Every request
 * goes through send, which prefixes base_url and JSON-encodes any body; call also reads the whole
 * answer. list_models and delete_model start the runtime through ensure_running first, while
 * unload and unload_named succeed at once when it is not running.
 */
#include <http/json.hpp>
#include <stdexcept>
#include <engine_core/model_choice/active_model.hpp>
#include <engine_core/runtime/ollama.hpp>

#include <http/client.hpp>
#include <io/task.hpp>
#include <http/extract.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace engine_core::ollama {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Runtime answers are read whole: no cap of our own beyond what memory allows.
constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Callers test this as a Result and return its error, although it is built from runtime_client.
Result<http::Client> plain_client() { return runtime_client(); }

// Sends one request and reads the whole answer: status and body, or the client's error text.
struct Answer {
  // Stays 0 unless filled from a response.
  unsigned status = 0;
  std::string body;
};

// Content-Type is set only when there is a body. overall is handed to the request unchanged.
asio::awaitable<Result<http::ClientResponse>> send(
    const http::Client& client, std::string method, std::string path, std::optional<json> body = std::nullopt,
    std::optional<std::chrono::milliseconds> overall = std::nullopt) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = base_url() + path;
  if (body) {
    req.body = http::dump_json(*body);
    req.headers.set("Content-Type", "application/json");
  }
  req.timeouts.overall = overall;
  co_return co_await client.send(std::move(req));
}

// A transport error or a failed body read becomes the error text. A non-2xx status is not an error
// here; callers that care check status themselves.
asio::awaitable<Result<Answer>> call(const http::Client& client, std::string method, std::string path,
                                     std::optional<json> body = std::nullopt,
                                     std::optional<std::chrono::milliseconds> overall = std::nullopt) {
  auto res = co_await send(client, std::move(method), std::move(path), std::move(body), overall);
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_all(kNoCap);
  if (!text) co_return std::unexpected(text.error());
  co_return Answer{res->status(), std::move(*text)};
}

// Inclusive range: 200 and 299 both count as success.
bool ok_status(unsigned s) { return s >= 200 && s <= 299; }

// Elements of "models" that are objects with a text "name".
std::vector<const json*> named_models(const json& doc) {
  // The pointers point into doc, so doc must outlive the vector. A non-object document, a missing
  // "models" array, or malformed entries simply yield fewer or no results.
  std::vector<const json*> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("models");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& m : *it)
    if (m.is_object() && m.contains("name") && m["name"].is_string()) out.push_back(&m);
  return out;
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  // Returns nullopt both for a missing key and for a non-string value.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t unsigned_member(const json& obj, const char* key) {
  // A missing, negative or fractional value reads as 0, the same as a true 0.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// The loaded names, or the first failure's text (not JSON included).
asio::awaitable<Result<std::vector<std::string>>> read_loaded(const http::Client& client) {
  // Unlike list_loaded, a non-JSON or over-deep answer is an error here. That way an unload never
  // reads a garbled listing as nothing loaded.
  auto answer = co_await call(client, "GET", "/api/ps");
  if (!answer) co_return std::unexpected(answer.error());
  json doc;
  try {
    // Depth is checked before json::parse runs. The length_error is caught below together with
    // parse errors and returned as text.
    if (!http::json_nesting_within(answer->body)) throw std::length_error("the answer nests too deep");
    doc = json::parse(answer->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  std::vector<std::string> names;
  for (const auto* m : named_models(doc)) names.push_back((*m)["name"].get<std::string>());
  co_return names;
}

using io::sleep_for;

constexpr std::string_view kLatest = ":latest";

// For example, "m:latest" becomes "m"; any other name is returned unchanged.
std::string_view without_latest(std::string_view name) {
  if (name.ends_with(kLatest)) name.remove_suffix(kLatest.size());
  return name;
}

// Asks the runtime to let the names go, in at most two passes (the second without a
// trailing ":latest"), each followed by up to the deadline of polling. The names still
// loaded at the end, compared as the runtime spells them.
asio::awaitable<Result<std::vector<std::string>>> drive_out(const http::Client& client,
                                                            const Settings& settings,
                                                            std::vector<std::string> remaining) {
  using Out = Result<std::vector<std::string>>;
  // The second pass runs only if something was still listed when the first pass's polling ended.
  for (int pass = 0; pass < 2 && !remaining.empty(); ++pass) {
    for (const auto& name : remaining) {
      // In pass 0 the runtime's own spelling is sent; in pass 1 the stripped one, so "m:latest" is
      // tried as "m".
      std::string model(pass == 1 ? without_latest(name) : std::string_view(name));
      // Built apart from the co_await: g++ 12 cannot keep a braced list alive across it.
      json request = {{"model", model}, {"keep_alive", 0}};
      auto res = co_await send(client, "POST", "/api/generate", std::move(request));
      if (!res) co_return Out(std::unexpected(res.error()));
      // On a non-2xx answer, the body's "error" text is used if it can be read; otherwise the
      // fixed message.
      if (!ok_status(res->status())) {
        auto body = co_await res->read_all(kNoCap);
        auto why = body ? error_of(*body) : std::nullopt;
        co_return Out(std::unexpected(why.value_or("Could not unload the model.")));
      }
    }
    // Each pass gets its own deadline measured from the end of its requests.
    auto deadline = std::chrono::steady_clock::now() + settings.unload_deadline;
    for (;;) {
      auto now_loaded = co_await read_loaded(client);
      if (!now_loaded) co_return Out(std::unexpected(now_loaded.error()));
      // Keeps only names still listed, compared exactly, so a name listed under another spelling
      // counts as gone.
      std::erase_if(remaining, [&](const std::string& n) {
        return std::find(now_loaded->begin(), now_loaded->end(), n) == now_loaded->end();
      });
      // The test comes after the listing, so even a zero deadline polls once per pass.
      if (remaining.empty() || std::chrono::steady_clock::now() >= deadline) break;
      co_await sleep_for(settings.unload_poll);
    }
  }
  // An empty result means everything asked for was unloaded.
  co_return remaining;
}

}  // namespace

std::optional<std::string> error_of(std::string_view body) {
  // Returns nullopt unless the body is a JSON object with a string "error".
  auto doc = http::parse_json(body);
  if (!doc.is_object()) return std::nullopt;
  return text_member(doc, "error");
}

namespace {
asio::awaitable<std::vector<std::string>> list_loaded() {
  // Every failure (no client, no answer within 3 seconds, or a body that is not JSON) gives an
  // empty list.
  auto client = plain_client();
  if (!client) co_return std::vector<std::string>{};
  auto answer = co_await call(*client, "GET", "/api/ps", std::nullopt, std::chrono::seconds(3));
  if (!answer) co_return std::vector<std::string>{};
  auto doc = http::parse_json(answer->body);
  std::vector<std::string> names;
  for (const auto* m : named_models(doc)) names.push_back((*m)["name"].get<std::string>());
  co_return names;
}
}  // namespace

asio::awaitable<std::vector<std::string>> loaded_models() {
  // Static, so every call passes through the same io::SingleFlight.
  static io::SingleFlight<std::vector<std::string>> listings;
  co_return co_await listings.run(&list_loaded);
}

asio::awaitable<Result<std::vector<LocalModel>>> list_models(Ollama& ollama) {
  if (auto started = co_await ollama.ensure_running(); !started) co_return std::unexpected(started.error());
  auto client = plain_client();
  if (!client) co_return std::unexpected(client.error());

  // A listing of installed models that is not JSON is an error; a bad /api/ps answer only means
  // nothing is marked loaded.
  auto tags = co_await call(*client, "GET", "/api/tags");
  if (!tags) co_return std::unexpected(tags.error());
  json tag_doc;
  try {
    if (!http::json_nesting_within(tags->body)) throw std::length_error("the answer nests too deep");
    tag_doc = json::parse(tags->body);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  auto ps = co_await call(*client, "GET", "/api/ps");
  if (!ps) co_return std::unexpected(ps.error());
  auto ps_doc = http::parse_json(ps->body);  // not JSON: nothing loaded

  std::vector<LoadedModel> loaded;
  for (const auto* m : named_models(ps_doc))
    loaded.push_back({(*m)["name"].get<std::string>(), unsigned_member(*m, "size_vram")});

  std::vector<LocalModel> out;
  for (const auto* m : named_models(tag_doc)) {
    LocalModel model;
    model.name = (*m)["name"].get<std::string>();
    model.size = unsigned_member(*m, "size");
    model.modified_at = text_member(*m, "modified_at");
    if (auto d = m->find("details"); d != m->end() && d->is_object()) {
      model.family = text_member(*d, "family");
      model.parameter_size = text_member(*d, "parameter_size");
      model.quantization_level = text_member(*d, "quantization_level");
    }
    // The model may be held under its per-session alias rather than its own name.
    auto alias = active_model::session_alias(model.name);
    // The first loaded entry that matches the exact name, or matches the session alias by
    // same_tag, marks the model loaded and supplies its VRAM size.
    for (const auto& l : loaded) {
      if (l.name == model.name || active_model::same_tag(l.name, alias)) {
        model.loaded = true;
        model.vram = l.size_vram;
        break;
      }
    }
    out.push_back(std::move(model));
  }
  co_return out;
}

asio::awaitable<Result<void>> unload(const Ollama& ollama) {
  // A runtime that is not running counts as already unloaded.
  if (!co_await ollama.is_running()) co_return Result<void>{};
  auto client = plain_client();
  if (!client) co_return std::unexpected(client.error());
  auto loaded = co_await read_loaded(*client);
  if (!loaded) co_return std::unexpected(loaded.error());
  auto remaining = co_await drive_out(*client, ollama.settings(), std::move(*loaded));
  if (!remaining) co_return std::unexpected(remaining.error());
  // Returns the still_loaded message when names stayed in memory after both passes.
  if (auto kept = still_loaded(*remaining)) co_return std::unexpected(*kept);
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::string>>> unload_named(const Ollama& ollama,
                                                               std::vector<std::string> targets) {
  using Out = Result<std::vector<std::string>>;
  if (!co_await ollama.is_running()) co_return std::vector<std::string>{};
  // Targets are compared without ":latest", so "m:latest" and "m" both match a loaded "m:latest".
  for (auto& t : targets) t = std::string(without_latest(t));
  auto client = plain_client();
  if (!client) co_return Out(std::unexpected(client.error()));
  auto loaded = co_await read_loaded(*client);
  if (!loaded) co_return Out(std::unexpected(loaded.error()));
  std::vector<std::string> present;
  // present keeps the runtime's spelling, so drive_out's exact comparison matches the listing.
  for (auto& name : *loaded)
    if (std::find(targets.begin(), targets.end(), without_latest(name)) != targets.end())
      present.push_back(std::move(name));
  // Nothing requested is loaded: an empty success, with no requests sent.
  if (present.empty()) co_return present;
  auto remaining = co_await drive_out(*client, ollama.settings(), present);
  if (!remaining) co_return Out(std::unexpected(remaining.error()));
  if (auto kept = still_loaded(*remaining)) co_return Out(std::unexpected(*kept));
  // Returns the runtime's names for the models that were unloaded.
  co_return present;
}

asio::awaitable<Result<void>> delete_model(Ollama& ollama, std::string name) {
  if (auto started = co_await ollama.ensure_running(); !started) co_return std::unexpected(started.error());
  auto client = plain_client();
  if (!client) co_return std::unexpected(client.error());
  json request = {{"model", std::move(name)}};
  auto res = co_await send(*client, "DELETE", "/api/delete", std::move(request));
  if (!res) co_return std::unexpected(res.error());
  // Any 2xx answer counts as deleted, and its body is not read.
  if (ok_status(res->status())) co_return Result<void>{};
  auto body = co_await res->read_all(kNoCap);
  // If the error body cannot be read, only the fixed message is given.
  if (!body) co_return std::unexpected(std::string("Could not delete the model."));
  co_return std::unexpected(error_of(*body).value_or("Could not delete the model."));
}

}  // namespace engine_core::ollama
