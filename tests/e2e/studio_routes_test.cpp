// The studio routes, black-box: the real engine against the fake backend's cloud media
// service (models, jobs held or finished by their prompt, voices and samples, speech
// answered by the voice asked for) and a plain fake serving the results.
#include <nlohmann/json.hpp>

#include <fake_media_service.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kStudio = "/engine/v1/studio";
const std::string kAgentImage = "/engine/v1/studio/agent-image";
const std::string kSpeech = "/engine/v1/studio/speech";
const std::string kMp3("ID3\x03\x00\x00\x00\x00\x00\x00\xFF\xFB", 12);
const std::string kMp3Url = "data:audio/mpeg;base64,SUQzAwAAAAAAAP/7";

json image_model(std::string id, int price, bool featured) {
  return {{"id", id},
          {"name", id + " name"},
          {"kind", "image"},
          {"featured", featured},
          {"creditsPerUnit", price}};
}

class StudioRoutesE2e : public ::testing::Test {
 protected:
  explicit StudioRoutesE2e(json models) : media_(fake_, std::move(models), {{"credits", 1}}) {
    fake_.route("POST", "/media/jobs", [this](const FakeRequest& r) { return submit(r); });
  }
  ~StudioRoutesE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  void start() {
    auto env = fake_.engine_env();
    env["ZORVELLE_TEST_STUDIO_POLL_MS"] = "20";
    engine_ = std::make_unique<RunningEngine>(home_, env);
  }
  RunningEngine& engine() { return *engine_; }
  HttpResponse post(const std::string& path, const json& body) {
    return engine().call("POST", path, body.dump());
  }

  // Speech by voice; image jobs go to the media service ("hold…" is never released).
  FakeResponse submit(const FakeRequest& r) {
    auto body = json::parse(r.body);
    if (body.contains("voice") && body["voice"] == "held") {
      // Answers once the caller has gone: held until the test lets go.
      held_.set_value();
      let_go_.wait();
      return speak("two");
    }
    if (body.contains("voice")) return speak(body["voice"]);
    return media_.submit(r);
  }
  static FakeResponse speak(const std::string& voice) {
    if (voice == "two")
      return FakeSignIn::json(200, {{"outputs", {kMp3Url}}, {"credits", 2}, {"source", "plan"}});
    if (voice == "minus") return FakeSignIn::json(200, {{"outputs", {kMp3Url}}, {"credits", -1}});
    if (voice == "free") return FakeSignIn::json(200, {{"outputs", {kMp3Url}}});
    if (voice == "busy") return FakeSignIn::json(200, {{"outputs", json::array()}, {"error", "busy"}});
    if (voice == "wav")
      return FakeSignIn::json(200, {{"outputs", {"data:audio/wav;base64,SUQz"}}, {"credits", 2}});
    if (voice == "loose")
      return FakeSignIn::json(200, {{"outputs", {"data:audio/mpeg;base64,SUQz="}}, {"credits", 2}});
    return FakeSignIn::json(402, {{"error", "insufficient_credits"}, {"balance", 0}});
  }

  // Queues a job that stays running or waiting; its id.
  std::string hold(int n) {
    auto res = post(kStudio + "/jobs", {{"kind", "image"}, {"prompt", "hold " + std::to_string(n)}});
    EXPECT_EQ(res.status, 202) << res.body;
    return json::parse(res.body).value("id", "");
  }
  // The id of the next queued job of this prompt.
  static std::string queued(EventReader& events, std::string_view prompt) {
    for (;;) {
      auto e = events.next_of({"studio.job"});
      if (e.data["prompt"] == prompt && e.data["state"] == "queued") return e.data["id"];
    }
  }

  std::promise<void> held_, let_go_promise_;
  std::shared_future<void> let_go_ = let_go_promise_.get_future().share();
  fs::path home_ = make_temp_dir();
  FakeSignIn fake_;
  FakeMediaService media_;
  std::unique_ptr<RunningEngine> engine_;
};

// One image model, not featured: jobs still run on it, agents get none.
class StudioQueueE2e : public StudioRoutesE2e {
 protected:
  StudioQueueE2e() : StudioRoutesE2e({{"models", {image_model("plain", 1, false)}}}) {
    fake_.route("GET", "/media/voices", [](const FakeRequest&) {
      return FakeSignIn::json(200, {{"voices", {{{"name", "Abc"}, {"id", "abc"}}}}});
    });
    fake_.route("GET", "/media/voices/abc/sample", [](const FakeRequest&) {
      FakeResponse r = FakeResponse::text(200, kMp3);
      r.headers = {{"Content-Type", "application/octet-stream"}};
      return r;
    });
    fake_.route("GET", "/media/voices/gone/sample", [](const FakeRequest&) {
      return FakeSignIn::json(404, {{"error", "not_found"}});
    });
  }
};

class StudioAgentE2e : public StudioRoutesE2e {
 protected:
  StudioAgentE2e()
      : StudioRoutesE2e({{"open", true},
                         {"models",
                          {image_model("dear", 5, true),
                           image_model("cheap", 2, true),
                           image_model("cheapest", 1, false),
                           {{"id", "speak-1"}, {"kind", "speech"}, {"featured", false}}}}}) {}
};

}  // namespace

TEST_F(StudioQueueE2e, StatusVoicesAndTakingWaitingJobsBack) {
  start();
  auto fresh = engine().call("GET", kStudio);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(
      fresh.body,
      R"({"backend":null,"cloud":true,"current":null,"packs":{},"queue":[],"running":[],"server":null})");

  auto voices = engine().call("GET", kStudio + "/voices");
  EXPECT_EQ(voices.status, 200);
  EXPECT_EQ(voices.body, R"({"voices":[{"id":"abc","name":"Abc"}]})");
  auto refused = engine().call("GET", kStudio + "/voices/Abc/sample");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("invalid_voice", "Unknown voice."));
  auto sample = engine().call("GET", kStudio + "/voices/abc/sample");
  EXPECT_EQ(sample.status, 200);
  EXPECT_EQ(sample.body, kMp3);
  EXPECT_EQ(sample.header("content-type"), "audio/mpeg");
  EXPECT_EQ(sample.header("cache-control"), "max-age=86400");
  auto gone = engine().call("GET", kStudio + "/voices/gone/sample");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, error_body("sample_failed", "This voice has no sample right now (HTTP 404)."));
  EXPECT_EQ(fake_.requests("/media/voices/Abc/sample").size(), 0u);
  for (const auto& r : fake_.requests("/media/voices/abc/sample"))
    EXPECT_FALSE(r.headers.has("authorization"));

  auto none = engine().call("GET", kAgentImage);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, error_body("image_unavailable", "No image model is available right now."));

  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  std::vector<std::string> ids;
  for (int n = 0; n < 7; ++n) ids.push_back(hold(n));
  std::set<std::string> started;
  while (started.size() < 4) {
    auto e = events.next_of({"studio.job"});
    if (e.data["state"] == "starting") started.insert(e.data["id"]);
  }
  // The three waiting are at 1, 2 and 3 once the fourth has started.
  auto before = json::parse(engine().call("GET", kStudio).body);
  ASSERT_EQ(before["queue"].size(), 3u);
  EXPECT_EQ(before["running"].size(), 4u);
  EXPECT_EQ(before["current"], before["running"][0]);
  const std::string second = before["queue"][1]["id"];

  auto cancelled = engine().call("DELETE", kStudio + "/jobs/" + second);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"cancelled":true})");
  // Earlier announcements of the line may still be unread: the cancelled record is the mark.
  json record;
  do record = events.next_of({"studio.job"}).data;
  while (record["state"] != "cancelled");
  EXPECT_EQ(record["id"], second);
  EXPECT_TRUE(record["position"].is_null());
  // The running jobs' progress comes in between; the line's renumbering is what waits.
  auto next_waiting = [&events] {
    for (;;)
      if (auto e = events.next_of({"studio.job"}); e.data["state"] == "queued") return e.data;
  };
  auto next = next_waiting();
  auto last = next_waiting();
  EXPECT_EQ(next["id"], before["queue"][0]["id"]);
  EXPECT_EQ(next["position"], 1);
  EXPECT_EQ(last["id"], before["queue"][2]["id"]);
  EXPECT_EQ(last["position"], 2);

  auto again = engine().call("DELETE", kStudio + "/jobs/" + second);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("not_found", "This job is not running or waiting."));
  auto running = engine().call("DELETE", kStudio + "/jobs/" + before["running"][0]["id"].get<std::string>());
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(json::parse(running.body)["error"]["code"], "already_running");
}

TEST_F(StudioAgentE2e, ModelsPicturesAndTheirFailures) {
  start();
  struct Case {
    std::string query;
    json answer;
  } cases[] = {
      {"", {{"credits", 2}, {"model", "cheap"}, {"name", "cheap name"}, {"open", true}}},
      {"?quality=fast", {{"credits", 2}, {"model", "cheap"}, {"name", "cheap name"}, {"open", true}}},
      {"?quality=best", {{"credits", 5}, {"model", "dear"}, {"name", "dear name"}, {"open", true}}},
      {"?quality=Best", {{"credits", 2}, {"model", "cheap"}, {"name", "cheap name"}, {"open", true}}},
  };
  for (const auto& c : cases) {
    auto res = engine().call("GET", kAgentImage + c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.body, c.answer.dump()) << c.query;
  }
  EXPECT_EQ(engine().call("GET", kAgentImage + "?quality=best&quality=fast").status, 400);
  auto listing = engine().call("GET", kStudio + "/models");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(json::parse(listing.body)["models"][1]["id"], "cheap");

  auto long_prompt = post(kAgentImage, {{"prompt", std::string(2001, 'a')}});
  EXPECT_EQ(long_prompt.status, 400);
  EXPECT_EQ(long_prompt.body, error_body("invalid_prompt", "The image needs a prompt of 1-2000 characters."));
  auto tilde = post(kAgentImage, {{"prompt", "a cat"}, {"saveTo", "~/a.png"}});
  EXPECT_EQ(tilde.body, error_body("invalid_path", "saveTo must be an absolute path."));
  EXPECT_EQ(tilde.status, 400);

  ASSERT_TRUE(sign_in(engine()));
  const fs::path target = home_ / "out" / "deep" / "cat.png";
  for (int round = 0; round < 2; ++round) {
    auto made =
        post(kAgentImage, {{"prompt", " a cat "}, {"aspect", "square"}, {"saveTo", " " + target.string()}});
    ASSERT_EQ(made.status, 200) << made.body;
    auto answer = json::parse(made.body);
    EXPECT_EQ(answer["path"], target.string());
    EXPECT_EQ(answer["width"], 1024);
    EXPECT_EQ(answer["height"], 1024);
    EXPECT_EQ(answer["model"], "cheap");
    EXPECT_EQ(answer["name"], "cheap name");
    EXPECT_EQ(answer["credits"], 1);
    EXPECT_TRUE(answer["billed"].is_null());
    EXPECT_TRUE(answer["item"].get<std::string>().starts_with("image:"));
    EXPECT_EQ(read_file(target), read_file(answer["libraryPath"].get<std::string>()));
    // The second round finds a file there and replaces it.
    write_file(target, "an older picture");
  }
  auto sent = json::parse(fake_.requests("/media/jobs").front().body);
  EXPECT_EQ(sent,
            json({{"model", "cheap"}, {"prompt", "a cat"}, {"count", 1}, {"width", 1024}, {"height", 1024}}));

  auto broke = post(kAgentImage, {{"prompt", "refuse"}});
  EXPECT_EQ(broke.status, 402);
  EXPECT_EQ(json::parse(broke.body),
            json({{"error",
                   {{"balance", 0},
                    {"code", "insufficient_credits"},
                    {"message", "Not enough credits for this. Top up to keep going."}}}}));
}

// An agent's saveTo never writes the engine's own files, by their names, through a link to
// them or to their folder, or over another name of theirs; nor over anything but a file.
TEST_F(StudioAgentE2e, SaveToNeverLandsInTheEnginesOwnFiles) {
  const auto engine_dir = home_ / ".zorvelle/engine";
  const auto secrets = home_ / ".local/share/zorvelle-secrets/secrets.json";
  const auto hub = engine_dir / "clients/hub.json";
  const auto llm = engine_dir / "llm.json";
  start();
  ASSERT_TRUE(sign_in(engine()));
  ASSERT_TRUE(fs::exists(secrets)) << "the sign-in keeps its refresh token there";
  // The user's model choices, as the engine reads them at its next start.
  if (!fs::exists(llm)) write_file(llm, R"({"saved":"by the user"})");
  const auto out = home_ / "out";
  fs::create_directories(out);
  fs::create_symlink(secrets, out / "secrets-link.png");
  fs::create_symlink(hub, out / "hub-link.png");
  fs::create_symlink(llm, out / "llm-link.png");
  fs::create_directory_symlink(engine_dir, out / "engine-dir");
  fs::create_directory_symlink(secrets.parent_path(), out / "store-dir");
  fs::create_hard_link(hub, out / "hub-hard.png");
  ASSERT_EQ(::mkfifo((out / "pipe.png").c_str(), 0600), 0);

  const std::string own = "saveTo points into Zorvelle Engine's own files. Save the image somewhere else.";
  const std::string not_file =
      "saveTo names something that is not a regular file. Name a new file or one to replace.";
  const std::string system = "saveTo points into /proc, /sys or /dev. Save the image to a file on a disk.";
  const std::pair<fs::path, std::string> refused[] = {
      {secrets, own},
      {hub, own},
      {llm, own},
      {out / "secrets-link.png", own},
      {out / "hub-link.png", own},
      {out / "llm-link.png", own},
      {out / "engine-dir/llm.json", own},
      {out / "engine-dir/new/folders/image.png", own},
      {out / "store-dir/secrets.json", own},
      {out / "hub-hard.png", own},
      {home_ / ".zorvelle", own},
      {home_ / ".zorvelle/images", own},
      {out / "pipe.png", not_file},
      {out, not_file},
      {"/dev/null", system},
      {"/proc/self/environ", system},
  };
  std::map<fs::path, std::string> before;
  for (const auto& f : {secrets, hub, llm}) before[f] = read_file(f);
  for (const auto& [target, message] : refused) {
    auto res = post(kAgentImage, {{"prompt", "a cat"}, {"saveTo", target.string()}});
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, error_body("invalid_path", message)) << target;
  }
  for (const auto& [file, bytes] : before) EXPECT_EQ(read_file(file), bytes) << file;
  EXPECT_FALSE(fs::exists(engine_dir / "new"));
  EXPECT_TRUE(fs::is_symlink(out / "hub-link.png"));
  // Refused before any picture is made or charged.
  EXPECT_TRUE(fake_.requests("/media/jobs").empty());
}

// Nor does it replace a record the engine reads back beside the user's creations (a brand kit,
// a creation's record, an app's manifest), by its name, through a link to it or to its folder;
// a creation's media file it replaces as any file.
TEST_F(StudioAgentE2e, SaveToNeverReplacesTheStoresRecords) {
  const auto data = home_ / ".zorvelle";
  start();
  ASSERT_TRUE(sign_in(engine()));
  const json kit = {{"id", "acme"}, {"name", "Acme"}, {"colors", {{"primary", "#112233"}}}};
  ASSERT_EQ(engine().call("PUT", "/engine/v1/brands/acme", kit.dump()).status, 200);
  ASSERT_EQ(engine().call("PUT", "/engine/v1/creations/designs/d1", json{{"id", "d1"}}.dump()).status, 200);
  write_file(data / "tinkery/apps/app1/zorvelle.app.json", json{{"name", "App"}}.dump());
  const auto out = home_ / "out";
  fs::create_directories(out);
  fs::create_symlink(data / "design-systems/acme.json", out / "kit-link.png");
  fs::create_directory_symlink(data / "studio/designs", out / "designs-link");

  const std::string record =
      "saveTo names a record Zorvelle Engine keeps for a creation, a brand or an app. Save the image "
      "somewhere "
      "else.";
  const fs::path refused[] = {
      data / "design-systems/acme.json",
      data / "studio/designs/d1.json",
      data / "tinkery/apps/app1/zorvelle.app.json",
      data / "design-systems/new.json",
      data / "images/2026-01-01/new.JSON",
      out / "kit-link.png",
      out / "designs-link/d1.json",
  };
  for (const auto& target : refused) {
    auto res = post(kAgentImage, {{"prompt", "a cat"}, {"saveTo", target.string()}});
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, error_body("invalid_path", record)) << target;
  }
  EXPECT_TRUE(fake_.requests("/media/jobs").empty());
  auto made = post(kAgentImage, {{"prompt", "a cat"}, {"saveTo", (data / "studio/designs/d1.png").string()}});
  ASSERT_EQ(made.status, 200) << made.body;

  auto brand = engine().call("GET", "/engine/v1/brands/acme");
  EXPECT_EQ(brand.status, 200);
  EXPECT_EQ(json::parse(brand.body), kit);
  auto design = engine().call("GET", "/engine/v1/creations/designs/d1");
  EXPECT_EQ(design.status, 200);
  EXPECT_EQ(json::parse(design.body), json({{"id", "d1"}}));
  auto preview = engine().call("GET", "/engine/v1/creations/designs/d1/preview.png");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, read_file(json::parse(made.body)["libraryPath"].get<std::string>()));
  EXPECT_FALSE(fs::exists(data / "design-systems/new.json"));
}

TEST_F(StudioAgentE2e, ATakenBackPictureIsNotMadeAndAFullLineIsBusy) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  for (int n = 0; n < 4; ++n) hold(n);
  auto waiting = std::async(std::launch::async, [this] {
    return post(kAgentImage, {{"prompt", "hold agent"}});
  });
  auto id = queued(events, "hold agent");
  EXPECT_EQ(engine().call("DELETE", kStudio + "/jobs/" + id).status, 200);
  auto withdrawn = waiting.get();
  EXPECT_EQ(withdrawn.status, 502);
  EXPECT_EQ(withdrawn.body, error_body("image_failed", "The image was not made."));

  for (int n = 4; n < 24; ++n) hold(n);
  auto busy = post(kAgentImage, {{"prompt", "a cat"}});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, error_body("busy", "Too many images are waiting. Try again in a moment."));
}

TEST_F(StudioAgentE2e, ALineIsSpokenAndItsCreditsRecorded) {
  start();
  EventReader events(engine());
  auto say = [this](const std::string& voice, std::string text = "Hello there") {
    return post(kSpeech, {{"text", text}, {"voice", voice}});
  };
  auto signed_out = say("two");
  EXPECT_EQ(signed_out.status, 502);
  EXPECT_EQ(json::parse(signed_out.body)["error"]["code"], "sign_in_required");
  ASSERT_TRUE(sign_in(engine()));

  auto spaces = say("two", "   ");
  EXPECT_EQ(spaces.status, 400);
  EXPECT_EQ(spaces.body, error_body("invalid_text", "A voice-over line needs 1-2000 characters."));

  struct Failure {
    std::string voice;
    std::string body;
  } failures[] = {
      {"busy", error_body("speech_failed", "busy")},
      {"wav", error_body("speech_failed", "The voice-over was not made.")},
      {"loose", error_body("speech_failed", "The voice-over was not made.")},
  };
  for (const auto& f : failures) {
    auto res = say(f.voice);
    EXPECT_EQ(res.status, 502) << f.voice;
    EXPECT_EQ(res.body, f.body) << f.voice;
  }
  auto broke = say("broke");
  EXPECT_EQ(broke.status, 502);
  EXPECT_EQ(json::parse(broke.body)["error"]["code"], "insufficient_credits");

  auto unpriced = say("free");
  EXPECT_EQ(unpriced.status, 200);
  EXPECT_EQ(unpriced.body, kMp3);
  EXPECT_FALSE(unpriced.has("x-zorvelle-credits"));
  EXPECT_TRUE(ledger_row(engine(), "media:speak-1").is_null());

  auto minus = say("minus");
  EXPECT_EQ(minus.header("x-zorvelle-credits"), "-1");
  EXPECT_EQ(ledger_row(engine(), "media:speak-1")["creditMilli"], 0);

  auto two = say("two");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.header("content-type"), "audio/mpeg");
  EXPECT_EQ(two.header("x-zorvelle-credits"), "2");
  EXPECT_EQ(two.body, kMp3);
  EXPECT_EQ(ledger_row(engine(), "media:speak-1")["creditMilli"], 2000);

  // Usage was announced for the two charged lines only, refusals with their detail.
  EXPECT_EQ(events.next_of({"hosted.refused"}).data["error"]["code"], "insufficient_credits");
  EXPECT_EQ(events.next_of({"hosted.usage"}).data["credits"], -1);
  EXPECT_EQ(events.next_of({"hosted.usage"}).data, json({{"app", "hub"},
                                                         {"model", "media:speak-1"},
                                                         {"credits", 2},
                                                         {"source", "plan"},
                                                         {"included", nullptr}}));
  auto sent = json::parse(fake_.requests("/media/jobs").back().body);
  EXPECT_EQ(sent, json({{"model", "speak-1"}, {"prompt", "Hello there"}, {"voice", "two"}}));
  EXPECT_EQ(fake_.requests("/media/jobs").back().headers.get("x-zorvelle-app"), "hub");
}

TEST_F(StudioAgentE2e, ALineIsRecordedEvenWhenItsCallerHangsUp) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  auto held = held_.get_future();
  {
    HttpConn caller(engine().port());
    auto headers = engine().hub();
    headers.emplace_back("content-type", "application/json");
    ASSERT_TRUE(caller.send(request_text("POST", kSpeech, headers, R"({"text":"Hello","voice":"held"})")));
    held.wait();
  }
  let_go_promise_.set_value();
  EXPECT_EQ(events.next_of({"hosted.usage"}).data["credits"], 2);
  EXPECT_EQ(ledger_row(engine(), "media:speak-1")["creditMilli"], 2000);
}
