/*
 * Fakes a cloud media job service on a FakeSignIn backend, with all routes sharing one State so it
 * lives as long as any route does. submit hands out job ids in order and stores each prompt. look
 * picks its answer from that prompt and from how many times the id was looked at before. release
 * and sent let a test steer held jobs and read back what was posted.
 */
#include "fake_media_service.hpp"

#include "media_fixtures.hpp"

#include <map>
#include <mutex>
#include <set>

namespace test_support {

using nlohmann::json;

namespace {
// Job ids the looks are routed for: more than any test submits.
constexpr int kCloudIds = 40;
}  // namespace

// submitted, prompts, looks and released are only read or changed under mu.
struct FakeMediaService::State {
  json charge;
  FakeHttpServer results;
  std::mutex mu;
  int submitted = 0;
  std::map<std::string, std::string> prompts;
  std::map<std::string, int> looks;
  std::set<std::string> released;

  FakeResponse submit(const FakeRequest& r) {
    auto prompt = json::parse(r.body).value("prompt", "");
    // A refused job is answered before the lock is taken and uses up no id, so the next accepted
    // job still gets the next number.
    if (prompt == "refuse") return FakeSignIn::json(402, {{"error", "insufficient_credits"}, {"balance", 0}});
    std::lock_guard g(mu);
    // Ids count from one, so the third accepted job is cloud-3; ids past kCloudIds have no look
    // route.
    auto id = "cloud-" + std::to_string(++submitted);
    prompts[id] = prompt;
    return FakeSignIn::json(200, {{"id", id}});
  }
  FakeResponse look(const std::string& id) {
    std::lock_guard g(mu);
    // An id that was never submitted reads here as an empty prompt, so it follows the default
    // script.
    const auto& prompt = prompts[id];
    // seen counts the earlier looks: it is 0 on the first look, so a default job answers
    // processing once and then success.
    const int seen = looks[id]++;
    if (prompt == "fail") return FakeSignIn::json(200, {{"status", "failed"}});
    if (prompt == "gone") return FakeSignIn::json(404, {{"error", "not_found"}});
    // released holds whole prompts, so release must be given the exact prompt, not just the hold
    // prefix.
    if (prompt.starts_with("hold"))
      return FakeSignIn::json(200, released.contains(prompt)
                                       ? json{{"status", "failed"}, {"error", "Let go."}}
                                       : json{{"status", "processing"}, {"progress", 40}});
    if (seen == 0) return FakeSignIn::json(200, {{"status", "processing"}, {"progress", 40}});
    json done = {{"status", "success"},
                 {"outputs", {results.url(prompt == "huge" ? "/huge.png" : "/cat.png")}}};
    // Top-level keys of charge are added to the success body and replace any keys of the same
    // name.
    done.update(charge);
    return FakeSignIn::json(200, done);
  }
};

FakeMediaService::FakeMediaService(FakeSignIn& backend, json models, json charge)
    : backend_(backend), state_(std::make_shared<State>()) {
  state_->charge = std::move(charge);
  backend.route("GET", "/media/models",
                [models = std::move(models)](const FakeRequest&) { return FakeSignIn::json(200, models); });
  backend.route("POST", "/media/jobs", [state = state_](const FakeRequest& r) { return state->submit(r); });
  for (int n = 1; n <= kCloudIds; ++n) {
    auto id = "cloud-" + std::to_string(n);
    backend.route("GET", "/media/jobs/" + id,
                  [state = state_, id](const FakeRequest&) { return state->look(id); });
  }
  state_->results.route("GET", "/cat.png", [](const FakeRequest&) {
    return FakeResponse::text(200, studio_fixtures::png_1x1());
  });
  state_->results.route("GET", "/huge.png", [](const FakeRequest&) {
    FakeResponse r;
    // The header declares a body of this length, but no body is sent.
    r.content_length = 314'572'801;
    return r;
  });
}

FakeResponse FakeMediaService::submit(const FakeRequest& r) { return state_->submit(r); }

void FakeMediaService::release(const std::string& prompt) {
  std::lock_guard g(state_->mu);
  state_->released.insert(prompt);
}

std::optional<FakeRequest> FakeMediaService::sent(std::string_view prompt_start) const {
  std::optional<FakeRequest> found;
  for (auto& r : backend_.requests("/media/jobs"))
    if (json::parse(r.body).value("prompt", "").starts_with(prompt_start)) found = std::move(r);
  return found;
}

const FakeHttpServer& FakeMediaService::results() const { return state_->results; }

}  // namespace test_support
