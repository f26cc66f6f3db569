// Studio jobs, black-box: the real engine against the fake sign-in service and backend over
// TLS with its cloud media service (jobs answered by a script chosen by each job's prompt)
// and a plain fake serving the results, with the studio's looks a few milliseconds apart.
#include "media_fixtures.hpp"

#include <io/process.hpp>
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_media_service.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kJobs = "/engine/v1/studio/jobs";

// Accepts only a string made of the kind, a colon and exactly 32 lowercase hex digits, so "image:"
// plus 32 such digits passes, while uppercase digits or a 31-digit tail fail.
bool is_item_id(const json& id, std::string_view kind) {
  if (!id.is_string()) return false;
  auto text = id.get<std::string>();
  // The prefix length is clamped to the text's size so that substr never throws on a string
  // shorter than "kind:". For example, "img" with kind "image" yields an empty rest, and the
  // prefix check rejects it.
  auto rest = text.substr(std::min(text.size(), kind.size() + 1));
  return text.starts_with(std::string(kind) + ":") && rest.size() == 32 &&
         rest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets its own temporary home, a fake sign-in service and a fake media service seeded
// with two models and one price. The engine is launched only when the test calls start().
class StudioJobsE2e : public ::testing::Test {
 protected:
  // The engine is reset first so its process is gone before the home it writes into is removed.
  ~StudioJobsE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  // By default the studio polls every 20 ms and the engine gets --stay. A caller that passes its
  // own map replaces the poll setting as well, which is how the idle test gets the real interval.
  void start(std::map<std::string, std::string> extra = {{"ZORVELLE_TEST_STUDIO_POLL_MS", "20"}},
             std::vector<std::string> args = {"--stay"}) {
    auto env = fake_.engine_env();
    env.insert(extra.begin(), extra.end());
    engine_ = std::make_unique<RunningEngine>(home_, env, args);
  }
  // engine_ is dereferenced unchecked, so start() must have run before any call that goes through
  // here.
  RunningEngine& engine() { return *engine_; }

  // The raw response is returned so that callers can check statuses other than 202.
  HttpResponse post(const json& body) { return engine().call("POST", kJobs, body.dump()); }
  // Queues the job; its id.
  std::string queue(const json& body) {
    // A failed queue is only an EXPECT. The test carries on with whatever id the body holds, or ""
    // when it has none.
    auto res = post(body);
    EXPECT_EQ(res.status, 202) << res.body;
    return json::parse(res.body).value("id", "");
  }
  // The "studio.job" records of one job, up to its final one; the usage and refusal events
  // met on the way go to `others`.
  static std::vector<json> follow(EventReader& events, const std::string& id,
                                  std::vector<EngineEvent>* others = nullptr) {
    // Reads events until this job's record reaches done, error or cancelled. Records of other jobs
    // are dropped, and the other three kinds go to `others` only when it is given. Nothing in this
    // loop bounds it if the job never ends.
    std::vector<json> records;
    for (;;) {
      auto e = events.next_of({"studio.job", "hosted.usage", "hosted.refused", "usage.changed"});
      if (e.kind != "studio.job") {
        if (others) others->push_back(e);
        continue;
      }
      // Several jobs share one stream, so another job's record must not end this follow.
      if (e.data["id"] != id) continue;
      records.push_back(e.data);
      auto state = e.data["state"];
      if (state == "done" || state == "error" || state == "cancelled") return records;
    }
  }

  // The engine's data root inside the temporary home, where tests plant inputs and look for
  // results.
  fs::path data() const { return home_ / ".zorvelle"; }

  fs::path home_ = make_temp_dir();
  FakeSignIn fake_;
  // media_ is built from fake_, so fake_ must be declared first, because members initialise in
  // declaration order. The price of 1.5 credits from the plan reappears in the usage event, in the
  // job's credits and billed fields, and as 1500 in the ledger.
  FakeMediaService media_{
      fake_,
      {{"models",
        {{{"id", "flux-test"}, {"kind", "image"}, {"featured", true}, {"name", "Flux Test"}},
         {{"id", "edit-test"}, {"kind", "edit"}, {"name", "Edit Test"}, {"maxInputs", 4}}}}},
      {{"credits", 1.5}, {"source", "plan"}}};
  std::unique_ptr<RunningEngine> engine_;
};

}  // namespace

TEST_F(StudioJobsE2e, AJobIsQueuedAtOnceBadRequestsAreRefusedAndSignedOutItFails) {
  // Nothing signs in here, so the job is accepted but must end with the sign-in error.
  start();
  EventReader events(engine());
  // The unknown "colour" key is accepted and dropped, and the prompt's outer spaces are trimmed,
  // as the request below shows.
  auto res = post({{"kind", "image"}, {"prompt", "  a cat  "}, {"colour", "red"}});
  ASSERT_EQ(res.status, 202) << res.body;
  auto job = json::parse(res.body);
  // Checks the key order in the raw text, which the parsed JSON cannot show: the id comes first.
  EXPECT_EQ(res.body.find(R"({"id":)"), 0u) << res.body;
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(job["position"], 1);
  EXPECT_EQ(job["prompt"], "a cat");
  EXPECT_EQ(job["app"], "hub");
  EXPECT_EQ(job["items"], json::array());
  // Every request field is echoed, with the unset ones as null and refs as an empty array.
  EXPECT_EQ(job["request"], json({{"kind", "image"},
                                  {"prompt", "a cat"},
                                  {"width", nullptr},
                                  {"height", nullptr},
                                  {"count", nullptr},
                                  {"seed", nullptr},
                                  {"refs", json::array()},
                                  {"model", nullptr},
                                  {"aspect", nullptr},
                                  {"duration", nullptr},
                                  {"source", nullptr},
                                  {"message", nullptr},
                                  {"brand", nullptr},
                                  {"project", nullptr},
                                  {"version", nullptr}}));

  auto records = follow(events, job["id"]);
  // The first record of the stream is identical to the 202 body.
  EXPECT_EQ(records.front(), job);
  EXPECT_EQ(records.back()["error"], "Sign in to Zorvelle Hub to make images and videos.");
  EXPECT_EQ(records.back()["code"], "sign_in_required");

  // A 422 comes from bodies that don't fit the request shape: a missing prompt, null refs, a
  // duplicate key or a non-object. A 400 with invalid_job comes from values rejected after
  // parsing. A prompt of 4001 characters is one past the limit, "Image" shows that kind is
  // case-sensitive, and the image kind allows four refs while 3d allows eight.
  struct Case {
    std::string body;
    unsigned status;
    std::string message;  // of a 400
  } cases[] = {
      {R"({"kind":"image"})", 422, ""},
      {R"({"kind":"image","prompt":"a","refs":null})", 422, ""},
      {R"({"kind":"image","prompt":"a","prompt":"b"})", 422, ""},
      {"[1]", 422, ""},
      {R"({"kind":"image","prompt":"   "})", 400, "Write a prompt first."},
      {json{{"kind", "image"}, {"prompt", std::string(4001, 'a')}}.dump(), 400,
       "The prompt is too long (4000 characters at most)."},
      {R"({"kind":"Image","prompt":"a"})", 400, "Use kind image, video or 3d."},
      {R"({"kind":"image","prompt":"a","refs":["1","2","3","4","5"]})", 400,
       "Use up to four reference images."},
      {R"({"kind":"3d","prompt":"a","refs":["1","2","3","4","5","6","7","8","9"]})", 400,
       "Use up to eight images."},
  };
  for (const auto& c : cases) {
    auto refused = engine().call("POST", kJobs, c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(refused.body, error_body("invalid_job", c.message)) << c.body;
    }
  }
  // The same valid body with the hub's headers, but sent as text/plain, is refused before it is
  // read.
  HeaderList plain = engine().hub();
  plain.push_back({"content-type", "text/plain"});
  EXPECT_EQ(http_call(engine().port(), "POST", kJobs, plain, R"({"kind":"image","prompt":"a"})").status, 415);
}

TEST_F(StudioJobsE2e, AnImageEndsInTheLibraryLabelledAndBilledWithBrandAndPickedImages) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  auto id = queue({{"kind", "image"}, {"prompt", "a cat"}});
  std::vector<EngineEvent> usage;
  auto records = follow(events, id, &usage);
  // Exactly two other events arrive during the job: usage.changed, then hosted.usage with the
  // model prefixed "media:".
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].kind, "usage.changed");
  EXPECT_EQ(usage[0].data, json({{"app", "hub"}}));
  EXPECT_EQ(usage[1].kind, "hosted.usage");
  EXPECT_EQ(usage[1].data, json({{"app", "hub"},
                                 {"model", "media:flux-test"},
                                 {"credits", 1.5},
                                 {"source", "plan"},
                                 {"included", nullptr}}));
  std::vector<std::string> states;
  for (const auto& r : records) states.push_back(r["state"]);
  // The two running records carry progress: 40 of 100, then saving at 100 of 100.
  ASSERT_EQ(states, (std::vector<std::string>{"queued", "starting", "running", "running", "saving", "done"}));
  // From starting on, a job is out of the queue, so its position is null.
  EXPECT_TRUE(records[1]["position"].is_null());
  EXPECT_EQ(records[2]["model"], "flux-test");
  EXPECT_EQ(records[3]["step"], 40);
  EXPECT_EQ(records[3]["total"], 100);
  EXPECT_EQ(records[4]["step"], 100);
  EXPECT_EQ(records[4]["total"], 100);
  const auto& done = records.back();
  ASSERT_EQ(done["items"].size(), 1u);
  ASSERT_TRUE(is_item_id(done["items"][0], "image")) << done.dump();
  EXPECT_EQ(done["credits"], 1.5);
  EXPECT_EQ(done["billed"], "plan");
  EXPECT_EQ(events.next_of({"library.changed"}).data, json::object());

  // substr(6) drops the "image:" prefix, and the picture is found anywhere under images by its id
  // with .png.
  const auto image_id = done["items"][0].get<std::string>().substr(6);
  fs::path png;
  for (const auto& entry : fs::recursive_directory_iterator(data() / "images"))
    if (entry.path().filename() == image_id + ".png") png = entry.path();
  ASSERT_FALSE(png.empty());
  // The sidecar record sits next to the picture with the same stem.
  auto record = json::parse(read_file(fs::path(png).replace_extension(".json")));
  EXPECT_EQ(record["prompt"], "a cat");
  EXPECT_EQ(record["modelId"], "flux-test");
  auto label =
      io::run_capture({"exiftool", "-j", "-XMP:DigitalSourceType", "-XMP:AISystemUsed", png.string()});
  ASSERT_TRUE(label.has_value()) << "exiftool must be installed (scripts/setup)";
  auto fields = json::parse(label->out).at(0);
  EXPECT_EQ(fields.value("DigitalSourceType", ""),
            "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
  EXPECT_EQ(fields.value("AISystemUsed", ""), "Flux Test");

  // The 1.5 credits are stored as 1500 thousandths.
  auto row = ledger_row(engine(), "media:flux-test");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["creditMilli"], 1500);
  EXPECT_EQ(row["app"], "hub");

  // The submission to the backend carries the bearer token and the app header, and the body is
  // filled in with count 1 and a size of 1024 by 1024.
  auto submitted = fake_.requests("/media/jobs").front();
  EXPECT_TRUE(submitted.headers.get("authorization").value_or("").starts_with("Bearer "));
  EXPECT_EQ(submitted.headers.get("x-zorvelle-app"), "hub");
  EXPECT_EQ(
      json::parse(submitted.body),
      json({{"model", "flux-test"}, {"prompt", "a cat"}, {"count", 1}, {"width", 1024}, {"height", 1024}}));
  // Fetching results must never carry the token.
  for (const auto& r : media_.results().requests()) EXPECT_FALSE(r.headers.has("authorization"));

  // A brand's colours join the prompt; a picked library image travels inline.
  write_file(data() / "design-systems" / "acme.json", R"({"name":"Acme","colors":{"primary":"#2563eb"}})");
  write_file(data() / "images" / "mine" / "pick.json", json{{"id", "pick"}, {"prompt", "a sketch"}}.dump());
  write_file(data() / "images" / "mine" / "pick.png", studio_fixtures::png_1x1());
  auto branded =
      queue({{"kind", "image"}, {"prompt", "A poster..."}, {"brand", "acme"}, {"refs", {"image:pick"}}});
  // Because a reference image was picked, the job goes to edit-test, the model of the edit kind.
  EXPECT_EQ(follow(events, branded).back()["state"], "done");
  auto body = json::parse(media_.sent("A poster").value().body);
  EXPECT_EQ(body["prompt"], "A poster. Color palette: vivid blue main color.");
  EXPECT_EQ(body["model"], "edit-test");
  // The picked picture is sent inline as a base64 data URI of the fixture's bytes.
  EXPECT_EQ(body["images"],
            json::array({"data:image/"
                         "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+"
                         "kcQAAAABJRU5ErkJggg=="}));
  // An unknown ref is accepted at queue time and fails only when the job runs.
  auto missing = queue({{"kind", "image"}, {"prompt", "a cat"}, {"refs", {"image:nope"}}});
  EXPECT_EQ(follow(events, missing).back()["error"], "A picked image is no longer in the library.");

  // The apps' view of the library lists what the first job made.
  auto listing = engine().call("GET", "/engine/v1/library");
  ASSERT_EQ(listing.status, 200) << listing.body;
  const auto library = json::parse(listing.body);
  bool listed = false;
  // The first job's item must appear under the same id in the library listing.
  for (const auto& item : library["items"]) listed = listed || item["id"] == done["items"][0];
  EXPECT_TRUE(listed) << listing.body;
}

// A picked picture goes to the cloud only as the user's own file: not when it is another name
// of the Hub's client file, nor when it became a link to it after the library listed it.
TEST_F(StudioJobsE2e, APickedPictureThatIsTheEnginesFileIsNeverSent) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  // The hub client's file under the engine's data is the target of both links below.
  const auto hub = data() / "engine/clients/hub.json";
  const auto mine = data() / "images/mine";
  write_file(mine / "hard.json", json{{"id", "hard"}}.dump());
  // The hard link names the client file inside the user's folder, yet the listing must not show
  // it.
  fs::create_hard_link(hub, mine / "hard.png");
  write_file(mine / "swap.json", json{{"id", "swap"}}.dump());
  write_file(mine / "swap.png", studio_fixtures::png_1x1());
  // The library lists the picture, then it is swapped, perhaps while that list is still served.
  auto listing = engine().call("GET", "/engine/v1/library");
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("image:hard"), std::string::npos);
  EXPECT_NE(listing.body.find("image:swap"), std::string::npos);
  // The swap happens after the listing named the picture, so the check must happen again when the
  // job reads the file.
  fs::remove(mine / "swap.png");
  fs::create_symlink(hub, mine / "swap.png");

  // Both refs end with the same message as a picture that is simply missing.
  for (auto ref : {"image:hard", "image:swap"}) {
    auto id = queue({{"kind", "image"}, {"prompt", "a copy"}, {"refs", {ref}}});
    auto last = follow(events, id).back();
    EXPECT_EQ(last["state"], "error") << ref;
    EXPECT_EQ(last["error"], "A picked image is no longer in the library.") << ref;
  }
  // Nor does a picked brand that is another name of a file of the engine's lend it its words.
  write_file(data() / "engine/palette.json", R"({"colors":{"primary":"#2563eb"}})");
  fs::create_directories(data() / "design-systems");
  // A brand file hard-linked to an engine file must fail as if it were not saved.
  fs::create_hard_link(data() / "engine/palette.json", data() / "design-systems/leak.json");
  auto branded = follow(events, queue({{"kind", "image"}, {"prompt", "a poster"}, {"brand", "leak"}})).back();
  EXPECT_EQ(branded["state"], "error");
  EXPECT_EQ(branded["error"], "The picked brand is no longer saved.");
  // None of the refused jobs reached the media service.
  EXPECT_TRUE(fake_.requests("/media/jobs").empty());
}

// Each prompt selects a failure in the fake's script. Every case must end with no items, no ledger
// row and no saved file.
TEST_F(StudioJobsE2e, FailuresEndTheJobWithTheirMessageAndNothingIsCharged) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  struct Case {
    std::string prompt;
    std::string error;
    std::optional<std::string> code;
  } cases[] = {
      {"refuse", "Not enough credits for this. Top up to keep going.", "insufficient_credits"},
      {"fail", "The job failed. It was not charged.", std::nullopt},
      {"gone", "Zorvelle Models refused this request.", "not_found"},
      {"huge", "The result is too big to save.", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<EngineEvent> others;
    auto end = follow(events, queue({{"kind", "image"}, {"prompt", c.prompt}}), &others).back();
    EXPECT_EQ(end["state"], "error") << c.prompt;
    EXPECT_EQ(end["error"], c.error) << c.prompt;
    EXPECT_EQ(end["code"], c.code ? json(*c.code) : json()) << c.prompt;
    EXPECT_EQ(end["items"], json::array()) << c.prompt;
    // Only the credit refusal raises hosted.refused, carrying the same detail as the job; the
    // other failures raise no other event.
    if (c.prompt == "refuse") {
      EXPECT_EQ(end["detail"], json({{"balance", 0},
                                     {"code", "insufficient_credits"},
                                     {"message", "Zorvelle Models refused this request."}}));
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0].kind, "hosted.refused");
      EXPECT_EQ(others[0].data,
                json({{"app", "hub"}, {"model", "media:flux-test"}, {"error", end["detail"]}}));
    } else {
      EXPECT_TRUE(others.empty()) << c.prompt;
    }
  }
  EXPECT_TRUE(ledger_row(engine(), "media:flux-test").is_null());
  // A failed job does not even create the images folder.
  EXPECT_FALSE(fs::exists(data() / "images"));
}

TEST_F(StudioJobsE2e, FourRunAtOnceTheFifthStartsWhenOneEndsAndTwentyMayWait) {
  start();
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  std::vector<std::string> ids;
  // The "hold" prompts keep their jobs running until the fake releases them by prompt.
  for (int i = 0; i < 5; ++i)
    ids.push_back(queue({{"kind", "image"}, {"prompt", "hold " + std::to_string(i)}}));
  std::set<std::string> started;
  json fifth_position;
  // Until four run and the fifth is next in line (a wrong count never gets there).
  while (started.size() < 4 || fifth_position != 1) {
    auto e = events.next_of({"studio.job"});
    if (e.data["state"] == "starting") started.insert(e.data["id"]);
    if (e.data["id"] == ids[4]) fifth_position = e.data["position"];
  }
  EXPECT_EQ(started, std::set<std::string>(ids.begin(), ids.begin() + 4));

  // Twenty waiting: the fifth and nineteen more. The next is refused and announced nowhere.
  for (int i = 5; i < 24; ++i)
    ids.push_back(queue({{"kind", "image"}, {"prompt", "hold " + std::to_string(i)}}));
  auto full = post({{"kind", "image"}, {"prompt", "one too many"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, error_body("queue_full", "Too many jobs are waiting. Wait for some to finish."));

  // Releasing the first job ends it with an error, which frees one running slot for the fifth.
  media_.release("hold 0");
  bool first_ended = false;
  for (;;) {
    auto e = events.next_of({"studio.job"});
    // The refused job must never appear in the stream.
    EXPECT_NE(e.data["prompt"], "one too many");
    if (e.data["id"] == ids[4] && e.data["state"] == "starting") break;
    if (e.data["id"] == ids[0] && e.data["state"] == "error") first_ended = true;
  }
  EXPECT_TRUE(first_ended);
  // With the fifth job gone from the queue, one more fits. Job ids are 32 characters, unlike item
  // ids with their prefix.
  EXPECT_EQ(queue({{"kind", "image"}, {"prompt", "fits again"}}).size(), 32u);
}

TEST_F(StudioJobsE2e, TheEngineStaysUpForIdlenessWhileAJobRuns) {
  // The looks at their real interval: the job runs for seconds, the idle time is one.
  start({{"ZORVELLE_ENGINE_IDLE_SECS", "1"}}, {});
  {
    // The open stream holds the engine up until the job runs; from then on only the job does.
    EventReader events(engine());
    ASSERT_TRUE(sign_in(engine()));
    auto id = queue({{"kind", "image"}, {"prompt", "a cat"}});
    for (;;) {
      auto e = events.next_of({"studio.job"});
      if (e.data["id"] == id && e.data["state"] == "running") break;
    }
  }
  // Once the reader is closed, only the running job can keep the engine up. The engine is given up
  // to 60 seconds to exit on its own.
  auto ended = engine().process().wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  bool saved = false;
  if (fs::exists(data() / "images"))
    for (const auto& entry : fs::recursive_directory_iterator(data() / "images"))
      saved = saved || entry.path().extension() == ".png";
  // A saved picture shows that the job finished before the idle stop, and the log line shows that
  // idleness was the reason.
  EXPECT_TRUE(saved) << "the engine stopped before the job it ran was done";
  EXPECT_NE(engine_log(home_).find("stopped (idle)"), std::string::npos);
}
