// The studio's read routes and its cancel route: the jobs, the cloud models and voices,
// voice samples, the agents' image model, and taking a waiting job back.
#include "studio/studio_api.hpp"

#include "host/errors.hpp"

#include <http/client.hpp>
#include <http/extract.hpp>
#include <http/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Fetch limits for the voice list and for one sample; a sample's size cap is four times the
// list's.
constexpr std::chrono::seconds kVoicesTimeout{20};
constexpr std::chrono::seconds kSampleTimeout{30};
constexpr std::size_t kVoicesCap = 4u << 20;
constexpr std::size_t kSampleCap = 16u << 20;

// 1 to 64 of digits, lowercase ASCII letters and "-": safe as one path segment.
bool voice_id(std::string_view id) {
  // An empty id or one over 64 characters is refused. Uppercase letters, "/", "." and "%" fail the
  // range, so "../x" cannot leave its path segment.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

nlohmann::ordered_json job_list(const std::vector<Job>& jobs) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& job : jobs) list.push_back(job_json(job));
  return list;
}

// Always 200. ordered_json keeps members in insertion order, and invalid UTF-8 is replaced rather
// than thrown on.
http::Response ordered_answer(const nlohmann::ordered_json& body) {
  return http::Response::json(200,
                              body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A GET of the backend without credentials; the answer, or the reason it did not come.
asio::awaitable<std::expected<http::ClientResponse, std::string>> plain_get(
    api::AppState& state, std::string path, std::chrono::milliseconds timeout) {
  using Out = std::expected<http::ClientResponse, std::string>;
  // No Authorization header is set, unlike media_request. A failed build and a failed send both
  // come back as a message, while a non-2xx answer is returned for the caller to judge.
  auto client = http::Client::builder().overall_timeout(timeout).build();
  if (!client) co_return Out(std::unexpect, "Could not reach Zorvelle: " + client.error());
  auto get = client->get(state.account.config().backend_base() + path);
  auto res = co_await std::move(get);
  if (!res) co_return Out(std::unexpect, "Could not reach Zorvelle: " + res.error());
  co_return Out(std::move(*res));
}

}  // namespace

http::Response failure_answer(unsigned status, const json& detail, std::string_view code,
                              std::string_view message) {
  // A detail that is not an object is dropped, and code and message then overwrite any members of
  // the same name. Example: detail {"code":"x","need":5} with code "y" gives an error object
  // holding "need": 5 and "code": "y".
  json error = detail.is_object() ? detail : json::object();
  error["code"] = code;
  error["message"] = message;
  return http::json_response(status, json{{"error", std::move(error)}});
}

asio::awaitable<http::Response> studio_status(std::shared_ptr<api::AppState> state, http::Request) {
  // One list at a time: a job moving between them may be missed, never held up.
  auto running = state->studio.jobs.running_snapshot();
  // Running is read before waiting, so a job that moves from waiting to running in between shows
  // in neither list rather than in both.
  auto waiting = state->studio.jobs.waiting_snapshot();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // backend and server are always null, packs is an empty object and cloud is true. The keys go in
  // alphabetically, an order ordered_json keeps.
  body["backend"] = nullptr;
  body["cloud"] = true;
  // current is the first running job, or null when none runs.
  body["current"] = running.empty() ? nlohmann::ordered_json(nullptr) : job_json(running.front());
  body["packs"] = nlohmann::ordered_json::object();
  body["queue"] = job_list(waiting);
  body["running"] = job_list(running);
  body["server"] = nullptr;
  co_return ordered_answer(body);
}

asio::awaitable<http::Response> list_models(std::shared_ptr<api::AppState> state, http::Request) {
  auto listing = cloud_models(state);
  auto models = co_await std::move(listing);
  // Any failure of the list, from the network to the parse, becomes a 502 "catalog_failed" with
  // its message.
  if (!models) co_return api::api_error(502, "catalog_failed", std::move(models.error()));
  co_return http::json_response(200, *models);
}

asio::awaitable<http::Response> list_voices(std::shared_ptr<api::AppState> state, http::Request) {
  auto fail = [](std::string message) { return api::api_error(502, "voices_failed", std::move(message)); };
  auto asked = plain_get(*state, "/media/voices", kVoicesTimeout);
  auto res = co_await std::move(asked);
  if (!res) co_return fail(std::move(res.error()));
  if (res->status() < 200 || res->status() > 299)
    co_return fail(fmt::format("Could not read the voices (HTTP {}).", res->status()));
  auto read = res->read_all(kVoicesCap);
  auto text = co_await std::move(read);
  if (!text) co_return fail("Could not reach Zorvelle: " + text.error());
  // Depth is checked before parsing, and a parse error's text becomes the 502 message. The parsed
  // list is passed through without any check of its shape.
  if (!http::json_nesting_within(*text)) co_return fail("The voice list nests too deeply.");
  json voices;
  try {
    voices = json::parse(*text);
  } catch (const json::exception& e) {
    co_return fail(e.what());
  }
  co_return http::json_response(200, voices);
}

asio::awaitable<http::Response> voice_sample(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  // Checked before it goes into the address, so nothing but a voice name reaches the path.
  if (!voice_id(id)) co_return api::api_error_str(400, "invalid_voice", "Unknown voice.");
  auto fail = [](std::string message) { return api::api_error(502, "sample_failed", std::move(message)); };
  auto asked = plain_get(*state, "/media/voices/" + id + "/sample", kSampleTimeout);
  auto res = co_await std::move(asked);
  if (!res) co_return fail(std::move(res.error()));
  if (res->status() < 200 || res->status() > 299)
    co_return fail(fmt::format("This voice has no sample right now (HTTP {}).", res->status()));
  auto read = res->read_all(kSampleCap);
  auto bytes = co_await std::move(read);
  // A failed read passes its text on without the "Could not reach" prefix the other steps add.
  if (!bytes) co_return fail(std::move(bytes.error()));
  http::Response answer;
  answer.status = 200;
  answer.headers.set("Content-Type", "audio/mpeg");
  // The sample may be cached for one day.
  answer.headers.set("Cache-Control", "max-age=86400");
  answer.body = std::move(*bytes);
  co_return answer;
}

asio::awaitable<http::Response> agent_image_model(std::shared_ptr<api::AppState> state, http::Request req) {
  // A query the extractor rejects is answered with the extractor's own response.
  auto query = http::query_fields(req, {"quality"});
  if (!query) co_return std::move(query.error());
  auto listing = cloud_models(state);
  auto models = co_await std::move(listing);
  if (!models) co_return api::api_error(502, "catalog_failed", std::move(models.error()));
  auto quality = query->find("quality");
  // Only the exact value "best" picks the best model; a missing quality or any other value asks
  // for "fast".
  const bool best = quality != query->end() && quality->second == "best";
  auto chosen = pick_image_model(*models, best ? "best" : "fast");
  if (!chosen)
    co_return api::api_error_str(409, "image_unavailable", "No image model is available right now.");
  // A missing member becomes null, so the answer always has all four keys.
  auto member = [](const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
  };
  co_return http::json_response(200, json{{"credits", member(*chosen, "creditsPerUnit")},
                                          {"model", member(*chosen, "id")},
                                          {"name", member(*chosen, "name")},
                                          {"open", models->is_object() ? member(*models, "open") : json()}});
}

asio::awaitable<http::Response> cancel_job(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  auto& queue = state->studio.jobs;
  std::optional<Job> cancelled;
  {
    // Found and taken out under one hold: a job the worker has already taken is running.
    std::lock_guard g(queue.waiting_mu);
    auto it =
        std::find_if(queue.waiting.begin(), queue.waiting.end(), [&](const Job& j) { return j.id == id; });
    if (it != queue.waiting.end()) {
      cancelled = std::move(*it);
      queue.waiting.erase(it);
    }
  }
  // When the job is not waiting, one in the running list gets 409 and one in neither list gets
  // 404; the waiting list is not touched.
  if (!cancelled) {
    bool running = false;
    {
      std::lock_guard g(queue.running_mu);
      running =
          std::any_of(queue.running.begin(), queue.running.end(), [&](const Job& j) { return j.id == id; });
    }
    if (running)
      co_return api::api_error_str(409, "already_running",
                                   "This one is already being made and cannot be stopped. It will be in "
                                   "your library when it is done.");
    co_return api::api_error_str(404, "not_found", "This job is not running or waiting.");
  }
  // The record is marked cancelled with no position before it is announced and handed to the
  // waiter.
  cancelled->state = "cancelled";
  cancelled->position.reset();
  state->events.emit("studio.job", job_event(*cancelled));
  std::optional<io::OneShot<Job>::Sender> waiter;
  {
    std::lock_guard g(queue.waiters_mu);
    // The waiter is taken out of the map under waiters_mu and sent to only after that lock is
    // released.
    auto it = queue.waiters.find(id);
    if (it != queue.waiters.end()) {
      waiter = std::move(it->second);
      queue.waiters.erase(it);
    }
  }
  // A waiter that has gone away needs no answer.
  if (waiter) (void)waiter->send(*cancelled);
  // The jobs behind the cancelled one move up, and each remaining waiting job is announced with
  // its new number.
  publish_positions(*state);
  co_return http::json_response(200, json{{"cancelled", true}});
}

}  // namespace zorvelle_engine::studio_api
