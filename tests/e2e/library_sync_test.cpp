// Cloud backup, black-box: the real engine signed in against the fake sign-in service and
// backend over TLS, a plain fake blob store behind the upload addresses, and library items
// laid out in the temporary HOME.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kSync = "/engine/v1/library/sync";

// SHA-256 of the fixture bytes, worked out with sha256sum.
const std::map<std::string, std::string> kDigest = {
    {"picture-bytes", "a4c40c5653481b28dabc692442e2c47bacb53343520560b2631626ad85cedc52"},
    {"video-bytes", "79fd615a866fe7f9eb4da8d9c41ab57e3bd48056df42fd2c13e4d461a87afbe3"},
};

class LibrarySyncE2e : public ::testing::Test {
 protected:
  LibrarySyncE2e() {
    usage(200, {{"plan", "Pro"},
                {"usedBytes", 0},
                {"limitBytes", 1u << 30},
                {"kinds", {"image", "video", "brand"}},
                {"maxObjectBytes", 1u << 30}});
    listing({});
    fake_.route("POST", "/library-storage/uploads", [this](const FakeRequest& r) {
      auto item = json::parse(r.body)["itemKey"].get<std::string>();
      std::replace(item.begin(), item.end(), ':', '-');
      return FakeSignIn::json(201, {{"object", {{"id", "o-" + item}}},
                                    {"upload",
                                     {{"fileUrl", blob_.url("/blob/" + item + "?sv=2021-08-06&sig=SECRET")},
                                      {"previewUrl", blob_.url("/blob/" + item + ".preview?sig=SECRET")}}}});
    });
    blob_.fallback([](const FakeRequest&) { return FakeResponse::text(201, ""); });
    for (auto id : {"o-image-p1", "o-image-p2", "o-video-v1", "o-brand-b1"})
      fake_.route("POST", std::string("/library-storage/uploads/") + id + "/commit",
                  [](const FakeRequest&) { return FakeSignIn::json(200, json::object()); });
  }
  ~LibrarySyncE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  void start(std::map<std::string, std::string> extra = {}) {
    auto env = fake_.engine_env();
    env.insert(extra.begin(), extra.end());
    engine_ = std::make_unique<RunningEngine>(home_, env);
  }
  RunningEngine& engine() { return *engine_; }
  // Signs in, opens the event stream and switches backup on: the first pass begins.
  std::unique_ptr<EventReader> start_backup(std::map<std::string, std::string> extra = {}) {
    start(std::move(extra));
    EXPECT_TRUE(sign_in(engine()));
    auto events = std::make_unique<EventReader>(engine());
    EXPECT_EQ(enable().status, 200);
    return events;
  }

  void usage(unsigned status, json body) {
    fake_.route("GET", "/library-storage/usage",
                [status, body](const FakeRequest&) { return FakeSignIn::json(status, body); });
  }
  void listing(std::map<std::string, std::string> objects) {
    json list = json::array();
    for (const auto& [item, id] : objects) list.push_back({{"itemKey", item}, {"id", id}});
    fake_.route("GET", "/library-storage/objects",
                [list](const FakeRequest&) { return FakeSignIn::json(200, {{"objects", list}}); });
  }
  void picture(const std::string& name, const std::string& bytes) {
    auto dir = data() / "images" / "set";
    write_file(dir / (name + ".json"), json{{"id", name}, {"prompt", "Picture " + name}}.dump());
    write_file(dir / (name + ".png"), bytes);
  }

  HttpResponse enable(bool on = true) { return engine().call("POST", kSync, json{{"enabled", on}}.dump()); }

  // Reads "library.sync" events until one satisfies `done`.
  static json until(EventReader& events, const std::function<bool(const json&)>& done) {
    for (;;) {
      auto e = events.next_of({"library.sync"});
      if (done(e.data)) return e.data;
    }
  }
  static bool finished(const json& s) { return s["state"] == "idle" && !s["lastSyncAt"].is_null(); }

  fs::path data() const { return home_ / ".zorvelle"; }
  std::string settings_file() const { return read_file(data() / "engine" / "library-sync.json"); }

  fs::path home_ = make_temp_dir();
  FakeSignIn fake_;
  FakeHttpServer blob_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(LibrarySyncE2e, AFreshEngineShowsTheStatusAndOnlyTheHubMayChangeIt) {
  start();
  auto res = engine().call("GET", kSync);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"enabled":false,"state":"idle","plan":null,"usedBytes":0,"limitBytes":0,"kinds":[],)"
            R"("maxObjectBytes":0,"backedUp":0,"waiting":0,"failed":0,"current":null,"message":null,)"
            R"("lastSyncAt":null})");

  auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "studio"}, home_);
  ASSERT_EQ(r.status, 0);
  auto secret =
      engine_core::clients::parse_client(read_file(data() / "engine/clients/studio.json")).value().secret;
  HeaderList studio = {{"host", "127.0.0.1:" + std::to_string(engine().port())},
                       {"x-engine-api", "1"},
                       {"authorization", "Bearer " + secret},
                       {"content-type", "application/json"}};
  EXPECT_EQ(http_call(engine().port(), "GET", kSync, studio).status, 200);
  auto refused = http_call(engine().port(), "POST", kSync + "/now", studio, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("hub_only", "Manage cloud backup in Zorvelle Hub > Library."));
  // A body of the wrong shape is refused before the rule is looked at.
  EXPECT_EQ(http_call(engine().port(), "POST", kSync + "/now", studio, R"({"item":1})").status, 422);
  EXPECT_FALSE(fs::exists(data() / "engine" / "library-sync.json"));
}

TEST_F(LibrarySyncE2e, SignedOutTheBackupWaitsForASignIn) {
  start();
  EventReader events(engine());
  ASSERT_EQ(enable().status, 200);
  auto s = until(events, [](const json& s) { return s["state"] == "signed_out"; });
  EXPECT_EQ(s["message"], "Sign in to back up your library.");
  EXPECT_TRUE(fake_.requests("/library-storage/usage").empty());
  EXPECT_EQ(settings_file(), R"({"enabled":true,"excluded":[]})");
}

TEST_F(LibrarySyncE2e, SignedInAPictureAVideoWithItsPosterAndABrandGoUp) {
  picture("p1", "picture-bytes");
  auto videos = data() / "videos" / "clip";
  write_file(videos / "v1.json", json{{"id", "v1"}, {"prompt", "Clip"}}.dump());
  write_file(videos / "v1.mp4", "video-bytes");
  write_file(videos / "v1.png", "poster");
  write_file(data() / "design-systems" / "b1.json",
             json{{"id", "b1"}, {"name", "Acme"}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}.dump());
  auto events = start_backup();
  auto s = until(*events, finished);
  EXPECT_EQ(s["backedUp"], 3);
  EXPECT_EQ(s["failed"], 0);

  std::map<std::string, json> announced;
  for (const auto& r : fake_.requests("/library-storage/uploads")) {
    EXPECT_EQ(r.headers.get("authorization"), "Bearer at-signed-in");
    auto a = json::parse(r.body);
    announced[a["itemKey"].get<std::string>()] = a;
  }
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced["image:p1"]["title"], "Picture p1");
  EXPECT_EQ(announced["image:p1"]["mime"], "image/png");
  EXPECT_EQ(announced["image:p1"]["size"], 13);
  EXPECT_EQ(announced["image:p1"]["sha256"], kDigest.at("picture-bytes"));
  EXPECT_EQ(announced["image:p1"]["preview"], nullptr);
  EXPECT_EQ(announced["image:p1"]["meta"]["sourceApp"], "studio");
  EXPECT_EQ(announced["video:v1"]["sha256"], kDigest.at("video-bytes"));
  EXPECT_EQ(announced["video:v1"]["preview"], json({{"size", 6}}));
  EXPECT_EQ(announced["brand:b1"]["preview"], json({{"size", 6}}));

  std::map<std::string, std::string> stored;
  for (const auto& put : blob_.requests()) {
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.headers.get("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(put.headers.get("x-ms-version"), "2021-08-06");
    EXPECT_FALSE(put.headers.has("authorization"));
    stored[put.path] = put.body;
  }
  EXPECT_EQ(stored["/blob/image-p1"], "picture-bytes");
  EXPECT_EQ(stored["/blob/video-v1"], "video-bytes");
  EXPECT_EQ(stored["/blob/video-v1.preview"], "poster");
  EXPECT_EQ(stored["/blob/brand-b1.preview"], "<svg/>");
  for (auto id : {"o-image-p1", "o-video-v1", "o-brand-b1"})
    EXPECT_EQ(fake_.requests(std::string("/library-storage/uploads/") + id + "/commit").size(), 1u) << id;
  EXPECT_EQ(settings_file(), R"({"enabled":true,"excluded":[]})");
  // The pass lowers the job count once its last usage refresh is done.
  EXPECT_TRUE(eventually([&] { return engine().status()["jobs"] == 0; }));
}

// The engine's own files (an app's client secret, the secret store) are never items, however
// an app reaches them: registered as they are or through a link, left in the index by an
// earlier engine, or a registered file that becomes such a link later. None goes up.
TEST_F(LibrarySyncE2e, TheEnginesOwnFilesAreNeverListedServedOrUploaded) {
  usage(200, {{"plan", "Pro"},
              {"usedBytes", 0},
              {"limitBytes", 1u << 30},
              {"kinds", {"file"}},
              {"maxObjectBytes", 1u << 30}});
  fake_.route("POST", "/library-storage/uploads", [](const FakeRequest& r) {
    auto item = json::parse(r.body)["itemKey"].get<std::string>();
    return FakeSignIn::json(201, {{"object", {{"id", "o-" + item.substr(5)}}}});
  });
  const auto hub_file = data() / "engine/clients/hub.json";
  const auto secrets = home_ / ".local/share/zorvelle-secrets/secrets.json";
  const auto outside = home_ / "outside";
  write_file(outside / "notes.txt", "notes");
  fs::create_symlink(hub_file, outside / "hub-link.json");
  fs::create_symlink(secrets, outside / "secrets-link.json");
  auto registered = [](const std::string& id, const fs::path& p) {
    return json{{"id", id}, {"title", id}, {"path", p.string()}, {"sourceApp", "ide"}, {"createdAt", 1}};
  };
  write_file(data() / "library/index.json",
             json{{"registered",
                   {registered("own1", hub_file), registered("own2", outside / "secrets-link.json"),
                    registered("own3", outside / "hub-hard.json"), registered("plain", outside / "notes.txt")}}}
                 .dump());
  const std::string ide = register_client(home_, "ide");
  auto events = start_backup();
  // Another name of the Hub's file, with a harmless path of its own, registered above.
  fs::create_hard_link(hub_file, outside / "hub-hard.json");
  until(*events, finished);
  ASSERT_TRUE(fs::exists(secrets)) << "the sign-in keeps its refresh token there";

  const std::string refused =
      error_body("invalid_item", "This file belongs to the engine and cannot be added to the library.");
  for (const auto& p :
       {hub_file, secrets, outside / "hub-link.json", outside / "secrets-link.json", outside / "hub-hard.json"}) {
    auto r = engine().call_as(ide, "POST", "/engine/v1/library", json{{"path", p.string()}}.dump());
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, refused) << p;
  }

  // An ordinary file, served until it is replaced by a link to the secret store.
  const HeaderList web_view{{"host", "127.0.0.1:" + std::to_string(engine().port())}};
  write_file(outside / "later.txt", "later");
  auto added = engine().call_as(ide, "POST", "/engine/v1/library",
                                json{{"path", (outside / "later.txt").string()}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string later = json::parse(added.body)["id"];
  const std::string file_url = json::parse(added.body)["fileUrl"];
  EXPECT_EQ(http_call(engine().port(), "GET", file_url, web_view).body, "later");
  fs::remove(outside / "later.txt");
  fs::create_symlink(secrets, outside / "later.txt");
  auto served = http_call(engine().port(), "GET", file_url, web_view);
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.body, "");

  // A pass that starts now, perhaps from the list scanned before the swap.
  const auto asked_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
  ASSERT_EQ(engine().call("POST", kSync + "/now", "{}").status, 200);
  until(*events,
        [&](const json& s) { return finished(s) && s["lastSyncAt"].get<std::uint64_t>() >= asked_at; });
  // The cloud lists nothing, so each pass sends the ordinary file again.
  std::set<std::string> announced;
  for (const auto& r : fake_.requests("/library-storage/uploads"))
    announced.insert(json::parse(r.body)["itemKey"]);
  EXPECT_EQ(announced, std::set<std::string>{"file:plain"});

  // Another app's listing, scanned anew after one more registration.
  write_file(outside / "more.txt", "more");
  ASSERT_EQ(
      engine()
          .call_as(ide, "POST", "/engine/v1/library", json{{"path", (outside / "more.txt").string()}}.dump())
          .status,
      200);
  auto listed = json::parse(engine().call("GET", "/engine/v1/library?kind=file").body);
  std::vector<std::string> paths;
  for (const auto& i : listed["items"]) paths.push_back(i["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{(outside / "more.txt").string(), (outside / "notes.txt").string()}));
  EXPECT_EQ(engine().call("GET", "/engine/v1/library/" + later).status, 404);
}

TEST_F(LibrarySyncE2e, UsageFailuresShowAsErrorOrUnavailable) {
  usage(500, json::object());
  auto events = start_backup();
  auto s = until(*events, [](const json& s) { return s["state"] == "error"; });
  EXPECT_EQ(s["message"], "Cloud backup failed (HTTP 500).");
  usage(503, json::object());
  ASSERT_EQ(engine().call("POST", kSync + "/now").status, 200);
  s = until(*events, [](const json& s) { return s["state"] == "unavailable"; });
  EXPECT_EQ(s["message"], "Cloud backup is not available right now.");
}

// Used 900 of 1000: an item of 100 bytes still fits, one of 101 does not.
TEST_F(LibrarySyncE2e, AnItemThatFillsThePlanExactlyGoesUp) {
  usage(200, {{"usedBytes", 900}, {"limitBytes", 1000}, {"kinds", {"image"}}, {"maxObjectBytes", 1000}});
  picture("p1", std::string(100, 'a'));
  auto events = start_backup();
  auto s = until(*events, finished);
  EXPECT_EQ(s["backedUp"], 1);
  EXPECT_EQ(s["usedBytes"], 1000);
  EXPECT_EQ(fake_.requests("/library-storage/uploads").size(), 1u);
}

TEST_F(LibrarySyncE2e, AnItemThatWouldPassTheLimitMakesTheBackupFull) {
  usage(200, {{"usedBytes", 900}, {"limitBytes", 1000}, {"kinds", {"image"}}, {"maxObjectBytes", 1000}});
  picture("p2", std::string(101, 'b'));
  auto events = start_backup();
  auto s = until(*events, [](const json& s) { return s["state"] == "full"; });
  EXPECT_EQ(s["message"], "Your cloud backup is full. Free up space or upgrade your plan.");
  EXPECT_TRUE(fake_.requests("/library-storage/uploads").empty());
}

TEST_F(LibrarySyncE2e, ARefusedUploadIsLoggedAndRetriedAtOnceOnRequest) {
  picture("p1", "abc");
  fake_.route("POST", "/library-storage/uploads",
              [](const FakeRequest&) { return FakeSignIn::json(403, {{"error", "kind_not_in_plan"}}); });
  auto events = start_backup();
  auto s = until(*events, finished);
  EXPECT_EQ(s["failed"], 1);
  auto lines = log_lines(home_);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.substr(l.find(' ') + 1) ==
           "library backup: image:p1 failed: kind_not_in_plan (attempt 1, next in 1 min)";
  }));

  ASSERT_EQ(engine().call("POST", kSync + "/now", R"({"item":"image:p1"})").status, 200);
  until(*events, [](const json& s) { return s["current"] == "Picture p1"; });
  s = until(*events, finished);
  EXPECT_EQ(fake_.requests("/library-storage/uploads").size(), 2u);
  EXPECT_EQ(s["failed"], 1);
}

TEST_F(LibrarySyncE2e, RemoveKeepsTheItemOutAndClearStaysOffWhenTheCloudFails) {
  picture("p1", "abc");
  listing({{"image:p1", "o-image-p1"}});
  auto events = start_backup();
  auto s = until(*events, finished);
  EXPECT_EQ(s["backedUp"], 1);

  fake_.route("DELETE", "/library-storage/objects/o-image-p1",
              [](const FakeRequest&) { return FakeSignIn::json(404, json::object()); });
  auto removed = engine().call("POST", kSync + "/remove", R"({"item":"image:p1"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body)["backedUp"], 0);
  EXPECT_EQ(settings_file(), R"({"enabled":true,"excluded":["image:p1"]})");
  auto changed = events->next_of({"library.changed"});
  EXPECT_EQ(changed.data, json({{"id", "image:p1"}}));

  fake_.route("DELETE", "/library-storage/objects",
              [](const FakeRequest&) { return FakeResponse::close_without_answer(); });
  auto cleared = engine().call("POST", kSync + "/clear");
  EXPECT_EQ(cleared.status, 502);
  EXPECT_EQ(json::parse(cleared.body)["error"]["code"], "delete_failed");
  EXPECT_EQ(settings_file(), R"({"enabled":false,"excluded":["image:p1"]})");
  EXPECT_EQ(json::parse(engine().call("GET", kSync).body)["enabled"], false);
}

TEST_F(LibrarySyncE2e, AStalledUploadFailsTheItemAndLeavesNoJobRunning) {
  picture("p1", std::string(32u << 20, 'z'));
  blob_.stall_body("/blob/image-p1");
  auto events = start_backup({{"ZORVELLE_TEST_BACKUP_STALL_MS", "300"}});
  auto s = until(*events, finished);
  EXPECT_EQ(s["failed"], 1);
  EXPECT_TRUE(eventually([&] { return engine().status()["jobs"] == 0; }));
  for (const auto& line : log_lines(home_)) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
