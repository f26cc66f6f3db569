// Creations, black-box: the apps save records and files, list and read them back, and the
// library shows them at once. One engine with a fresh HOME for the suite, called as the
// Studio app.
#include <io/sanitized.hpp>

#include <nlohmann/json.hpp>

#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;
using namespace std::string_view_literals;

// Checks the creations routes from outside: one engine with a fresh home is shared by the suite,
// and calls go as the studio client to paths under kBase. Records saved with PUT land as compact
// JSON under the data root's studio folder; files are checked by content, size and an existing
// record; reads and lists are compared with what is on disk. Some tests write files straight into
// the studio folder, links to the engine's own files among them, to set up what the engine must
// list or refuse. The tests share one studio folder, so each keeps to its own ids.
const std::string kBase = "/engine/v1/creations/";

// Fills `size` characters and copies head in at `at`, so sized("ID3", 64) is "ID3" and 61 'x';
// when head runs past the end the string grows beyond size.
std::string sized(std::string_view head, std::size_t size, char fill = 'x', std::size_t at = 0) {
  std::string s(size, fill);
  s.replace(at, head.size(), head);
  return s;
}
// The sv literals keep their embedded zero bytes, which a plain character pointer would cut off.
std::string png(std::size_t size = 32) { return sized("\x89PNG\r\n\x1a\n"sv, size); }
// The head goes at offset 4, after four fill characters.
std::string mp4(std::size_t size, char fill = 'x') { return sized("ftyp", size, fill, 4); }
std::string wav(std::size_t size = 64) { return sized("RIFF\x24\0\0\0WAVEfmt "sv, size); }

// The sanitizers keep freed memory aside for a while: the engine's peak says nothing there.
const bool kSanitized = io::sanitized_process();

// Gives "status code message" for an error body and "status body" otherwise; parsing without
// exceptions sends a non-JSON body to the second form.
std::string error_of(const HttpResponse& res) {
  auto body = json::parse(res.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return std::to_string(res.status) + " " + res.body;
  return std::to_string(res.status) + " " + body["error"]["code"].get<std::string>() + " " +
         body["error"]["message"].get<std::string>();
}

// Member order matters: home is built first, the studio client is registered in it, and only then
// is the engine started in the constructor body.
struct World {
  World() : studio(register_client(home.path(), "studio")) { engine = std::make_unique<RunningEngine>(home.path()); }
  TempHome home;
  std::string studio;
  std::unique_ptr<RunningEngine> engine;
};

class CreationsE2e : public ::testing::Test {
 protected:
  // Built once for the suite and deleted at its end, so each test sees what earlier ones saved.
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() { delete world_; }

  static const RunningEngine& engine() { return *world_->engine; }
  static HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {}) {
    return engine().call_as(world_->studio, method, kBase + path, body);
  }
  // The body's id is set to the path's; the ASSERT returns only from this helper, not from the
  // calling test.
  static void save_record(const std::string& collection, const std::string& id, json extra = json::object()) {
    extra["id"] = id;
    auto res = call("PUT", collection + "/" + id, extra.dump());
    ASSERT_EQ(res.status, 200) << res.body;
  }
  static fs::path studio() { return world_->home.data_root() / "studio"; }

  static World* world_;
};

World* CreationsE2e::world_ = nullptr;

// Collection names must match exactly in lower case, ids are refused with an underscore, an
// encoded slash or more than 64 characters, and file names outside the known set are Unknown file.
TEST_F(CreationsE2e, CollectionsIdsAndNamesAreCheckedBeforeAnyPath) {
  const std::string unknown = "404 not_found Unknown collection.", bad = "400 invalid_id Invalid id.";
  struct Case {
    std::string method, path;
    std::string error;  // empty: 200
  };
  const std::vector<Case> cases = {
      {"PUT", "Models/x", unknown},
      {"PUT", "images/x", unknown},
      {"GET", "music", unknown},
      {"PUT", "models/abc_def", bad},
      {"PUT", "models/" + std::string(65, 'a'), bad},
      {"PUT", "models/" + std::string(64, 'a'), ""},
      {"GET", "models/..%2Fx", bad},
      {"GET", "models/" + std::string(64, 'a') + "/..%2F" + std::string(64, 'a') + ".json",
       "404 not_found Unknown file."},
      {"GET", "models/" + std::string(64, 'a') + "/v_2.glb", "404 not_found Unknown file."},
      {"PUT", "models/m9/..", "404 not_found Unknown file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // For PUT the body's id is the path after the first slash, so it matches for a plain id.
    json record{{"id", c.path.substr(c.path.find('/') + 1)}};
    auto res = call(c.method, c.path, c.method == "PUT" ? record.dump() : "");
    EXPECT_EQ(res.status == 200 ? "" : error_of(res), c.error);
  }
  // A numeric id does not match the path's "5", and nothing is written.
  EXPECT_EQ(error_of(call("PUT", "models/5", R"({"id":5})")), "400 invalid_id The id does not match.");
  EXPECT_FALSE(fs::exists(studio() / "models" / "5.json"));
}

TEST_F(CreationsE2e, ARecordIsStoredCompactAndShowsInTheLibraryAtOnce) {
  // The library has listed (and cached) its items before the save.
  ASSERT_EQ(engine().call("GET", "/engine/v1/library").status, 200);
  EventReader events(engine());
  // Sent indented with keys out of order; stored compact with keys sorted.
  auto saved = call("PUT", "models/m1", "{\n  \"updatedAt\": \"2026-01-02T00:00:00.000Z\",\n  \"id\": \"m1\",\n  \"title\": \"T\"\n}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body), json({{"saved", true}}));
  EXPECT_EQ(read_file(studio() / "models" / "m1.json"), R"({"id":"m1","title":"T","updatedAt":"2026-01-02T00:00:00.000Z"})");
  // One library.changed event follows the save.
  EXPECT_EQ(events.next_of({"library.changed"}).data, json::object());
  auto library = json::parse(engine().call("GET", "/engine/v1/library").body);
  bool listed = false;
  for (const auto& item : library["items"])
    if (item["id"] == "model:m1") listed = item["title"] == "T";
  EXPECT_TRUE(listed) << library.dump();

  // The limit counts the compact text: {"id":"big","pad":"…"} is 21 bytes around the pad.
  const std::size_t limit = 8388608;
  // dump(1) indents the body, yet it is accepted because the stored compact form is exactly limit
  // bytes.
  EXPECT_EQ(call("PUT", "designs/big", json{{"id", "big"}, {"pad", std::string(limit - 21, 'p')}}.dump(1)).status, 200);
  EXPECT_EQ(fs::file_size(studio() / "designs" / "big.json"), limit);
  // One more pad byte makes the compact text limit plus one, which is refused and leaves the old
  // file's size.
  EXPECT_EQ(error_of(call("PUT", "designs/big", json{{"id", "big"}, {"pad", std::string(limit - 20, 'p')}}.dump())),
            "413 too_large This is too large to save.");
  EXPECT_EQ(fs::file_size(studio() / "designs" / "big.json"), limit);
}

// The n1 cases show the content is tested before the record is looked up; each collection takes
// only its own file names and formats, and a 12-byte MP4 is refused where 13 bytes pass.
TEST_F(CreationsE2e, FilesAreTestedThenSizedThenNeedTheirRecord) {
  // Records the later files attach to; n1 is left unsaved.
  save_record("motion", "m5");
  save_record("voices", "v5");
  save_record("models", "p5");
  struct Case {
    std::string path, body;
    std::string error;   // empty: saved
    std::string stored;  // the file that then holds the body
  };
  const std::vector<Case> cases = {
      {"motion/n1/preview.png", png(), "404 not_found Save the record first.", ""},
      {"motion/n1/preview.png", "not a png", "400 invalid_file The file is not a valid PNG, GLB or MP4.", ""},
      {"models/p5/video.mp4", mp4(64), "400 invalid_file The file is not a valid PNG, GLB or MP4.", ""},
      {"motion/m5/audio.mp3", sized("ID3", 64), "404 not_found Unknown file.", ""},
      {"motion/m5/voice", wav(), "", "motion/m5.voice"},
      {"voices/v5/audio.mp3", wav(), "400 invalid_file The file is not an MP3.", ""},
      {"voices/v5/audio.mp3", sized("ID3", 64), "", "voices/v5.mp3"},
      {"motion/m5/music", "plain text, no audio", "400 invalid_file Use an MP3, WAV, OGG, FLAC or M4A file.", ""},
      {"motion/m5/video.mp4", mp4(12), "400 invalid_file The file is not a valid PNG, GLB or MP4.", ""},
      {"motion/m5/video.mp4", mp4(13), "", "motion/m5.mp4"},
      {"models/p5/model.glb", sized("glTF", 20), "", "models/p5.glb"},
      {"models/p5/preview.png", png(), "", "models/p5.png"},
      {"motion/m5/music", wav(41943041), "413 too_large The file is empty or too large.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = call("PUT", c.path, c.body);
    EXPECT_EQ(res.status == 200 ? "" : error_of(res), c.error);
    if (!c.stored.empty()) {
      EXPECT_EQ(read_file(studio() / c.stored), c.body);
    }
  }
  // Refused saves leave no file, neither the recordless preview nor the oversized music.
  EXPECT_FALSE(fs::exists(studio() / "motion" / "n1.png"));
  EXPECT_FALSE(fs::exists(studio() / "motion" / "m5.music"));

  // The largest video there may be, sent with its length and as chunks of unknown length.
  const std::string video = mp4(268435456, 'v');
  EXPECT_EQ(call("PUT", "motion/m5/video.mp4", video).status, 200);
  EXPECT_EQ(fs::file_size(studio() / "motion" / "m5.mp4"), video.size());
  auto back = call("GET", "motion/m5/video.mp4");
  EXPECT_EQ(back.header("content-type"), "video/mp4");
  EXPECT_TRUE(back.body == video);
  // VmHWM is the engine's peak resident memory, which must stay below half the video's size.
  if (!kSanitized) {
    EXPECT_LT(std::size_t(status_kib(world_->engine->process().pid(), "VmHWM:")) * 1024, video.size() / 2)
        << "held whole";
  }
  // 257 chunks of hex 100000 (1 MiB) each go just over the video limit, sent to n1, which has no
  // record; the loop stops once a send fails.
  HttpConn c(engine().port());
  auto headers = engine().hub();
  headers.emplace_back("transfer-encoding", "chunked");
  c.send(request_text("PUT", kBase + "motion/n1/video.mp4", headers));
  const std::string chunk = mp4(1 << 20);
  for (int i = 0; i < 257; ++i)
    if (!c.send("100000\r\n" + chunk + "\r\n")) break;
  c.send("0\r\n\r\n");
  EXPECT_EQ(error_of(c.read_response()), "413 too_large The file is empty or too large.")
      << "an oversized body is told so before its missing record";
}

TEST_F(CreationsE2e, ListsNewestFirstAndReadsBackWhatWasStored) {
  // Laid out as the apps and the studio leave them.
  const fs::path voices = studio() / "voices";
  // Dated and undated records, one whose inner id differs from its file name, a preview, a
  // non-JSON file, a temporary file, broken JSON and a file named only ".json".
  write_file(voices / "old.json", json{{"id", "old"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}}.dump());
  write_file(voices / "new.json",
             json{{"id", "new"}, {"updatedAt", "2026-03-01T00:00:00.000Z"}, {"versions", {1, 2, 3}}}.dump());
  write_file(voices / "undated.json", json{{"id", "undated"}}.dump());
  write_file(voices / "x.json", json{{"id", "y"}, {"updatedAt", "2026-02-01T00:00:00.000Z"}}.dump());
  write_file(voices / "y.png", png());
  write_file(voices / "notes.txt", "{}");
  write_file(voices / "m2.json.tmp", json{{"id", "m2"}}.dump());
  write_file(voices / "broken.json", "{\"id\":");
  write_file(voices / ".json", json{{"id", "dot"}}.dump());
  // "v5" is another test's record.
  auto listed = json::parse(call("GET", "voices").body)["items"];
  std::vector<std::string> ids;
  for (const auto& e : listed)
    if (e["id"] != "v5") ids.push_back(e["id"]);
  // Newest updatedAt first and undated last; x.json is listed under its inner id y, and the other
  // files are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "y", "old", "undated"})) << listed.dump();
  ASSERT_GE(listed.size(), 2u);
  // The list gives the count of versions in place of the array.
  EXPECT_EQ(listed[0]["versionCount"], 3);
  EXPECT_FALSE(listed[0].contains("versions"));
  EXPECT_EQ(listed[1]["hasPreview"], true);

  // Reads: the record with its keys in order, each file as stored with its type.
  const fs::path models = studio() / "models";
  // Stored with title first; the read below gives id first.
  write_file(models / "p1.json", R"({"title":"P","id":"p1","versions":[{"id":"v2"}]})");
  // model.glb reads the newest file beside the record, while a version name reads from the
  // record's own folder.
  write_file(models / "p1.glb", "glTF-newest");
  write_file(models / "p1" / "v2.glb", "glTF-v2");
  write_file(studio() / "motion" / "t1.json", json{{"id", "t1"}}.dump());
  write_file(studio() / "motion" / "t1.music", wav());
  write_file(studio() / "motion" / "t1.voice", "0123456789");
  write_file(voices / "v1.json", json{{"id", "v1"}}.dump());
  write_file(voices / "v1.mp4", mp4(64));
  EXPECT_EQ(call("GET", "models/p1").body, R"({"id":"p1","title":"P","versions":[{"id":"v2"}]})");
  // A missing record and one whose JSON does not parse get the same answer.
  EXPECT_EQ(error_of(call("GET", "models/p9")), "404 not_found This was not saved.");
  EXPECT_EQ(error_of(call("GET", "voices/broken")), "404 not_found This was not saved.");
  struct Case {
    std::string path;
    std::string type;  // empty: refused with `body` as the error
    std::string body;
  };
  // v3 has no file, video.mp4 is not a voices file name, and y's preview is served from y.png.
  const std::vector<Case> cases = {
      {"models/p1/model.glb", "model/gltf-binary", "glTF-newest"},
      {"models/p1/v2.glb", "model/gltf-binary", "glTF-v2"},
      {"models/p1/v3.glb", "", "404 not_found This file is not saved."},
      {"motion/t1/music", "audio/wav", wav()},
      {"motion/t1/voice", "application/octet-stream", "0123456789"},
      {"voices/v1/video.mp4", "", "404 not_found Unknown file."},
      {"voices/y/preview.png", "image/png", png()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = call("GET", c.path);
    if (c.type.empty()) {
      EXPECT_EQ(error_of(res), c.body);
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.body, c.body);
  }
}

// Its own home and engine: no motion folder exists yet, and the list is empty rather than an
// error.
TEST(CreationsE2eAlone, AMissingCollectionListsEmpty) {
  TempHome home;
  auto studio = register_client(home.path(), "studio");
  RunningEngine engine(home.path());
  auto res = engine.call_as(studio, "GET", kBase + "motion");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), json::parse(R"({"items":[]})"));
}

// Creation files and records, and brand kits, that are links or other names of the engine's
// own files (the secret store holding vault values, an app's client file, a bot's plan) are
// read as if they were not there, and so is a link that leaves its folder; ordinary ones,
// a link kept inside the folder and another name of a file of the user's still read.
TEST(CreationsE2eAlone, LinksAndOtherNamesOfTheEnginesFilesAreNeverRead) {
  TempHome home;
  const auto studio = register_client(home.path(), "studio");
  RunningEngine engine(home.path());
  auto as_studio = [&](std::string_view method, const std::string& path, std::string_view body = {}) {
    return engine.call_as(studio, method, path, body);
  };
  // Two vault values and a bot are saved so the secret store and a plan file exist to link to.
  const std::vector<std::string> vault_values = {"vault-value-one-9f2c", "vault-value-two-41ab"};
  ASSERT_EQ(engine.call("PUT", "/engine/v1/vault/API_KEY", json{{"value", vault_values[0]}}.dump()).status,
            200);
  ASSERT_EQ(engine.call("PUT", "/engine/v1/vault/SECOND_KEY", json{{"value", vault_values[1]}}.dump()).status,
            200);
  ASSERT_EQ(
      engine.call("PUT", "/engine/v1/airdock/bots/spy", json{{"id", "spy"}, {"name", "Spy"}}.dump()).status,
      200);
  const fs::path root = home.data_root(), designs = root / "studio/designs";
  const fs::path secrets = home.path() / ".local/share/zorvelle-secrets/secrets.json";
  const fs::path hub = root / "engine/clients/hub.json", plan = root / "airdock/bots/spy/plan.json";
  const std::string hub_secret = json::parse(read_file(hub))["secret"];
  // Both values are in the secret store on disk before any link points at it.
  for (const auto& v : vault_values) ASSERT_NE(read_file(secrets).find(v), std::string::npos);

  // What an app saved, and what the user keeps beside it.
  for (const auto& [collection, id] : {std::pair{"designs", "ok"},
                                       {"designs", "x"},
                                       {"designs", "xh"},
                                       {"models", "m"},
                                       {"motion", "t"},
                                       {"voices", "v"}})
    ASSERT_EQ(as_studio("PUT", kBase + collection + "/" + id, json{{"id", id}}.dump()).status, 200);
  // ok gets a real preview, which alias later links to.
  ASSERT_EQ(as_studio("PUT", kBase + "designs/ok/preview.png", png()).status, 200);
  ASSERT_EQ(engine
                .call("PUT", "/engine/v1/brands/acme",
                      json{{"id", "acme"}, {"name", "Acme"}, {"colors", json::object()}}.dump())
                .status,
            200);
  // Files of the user's own, outside the data folder.
  write_file(home.path() / "mine.json", json{{"id", "mine"}, {"title", "Mine"}}.dump());
  write_file(home.path() / "photo.png", png(48));

  // A link at `at` to `to`, hard or symbolic, the route that would read it, and the refusal
  // expected.
  struct Road {
    fs::path at, to;
    bool hard;
    std::string get, refusal;  // empty refusal: served as the target's bytes
  };
  const std::string no_file = "404 not_found This file is not saved.",
                    no_record = "404 not_found This was not saved.",
                    no_brand = "404 not_found This brand is not saved.";
  const std::string brands = "/engine/v1/brands/";
  const std::vector<Road> roads = {
      {designs / "x.png", secrets, false, kBase + "designs/x/preview.png", no_file},
      {designs / "xh.png", secrets, true, kBase + "designs/xh/preview.png", no_file},
      {root / "studio/models/m.glb", hub, true, kBase + "models/m/model.glb", no_file},
      {root / "studio/models/m/v1.glb", hub, false, kBase + "models/m/v1.glb", no_file},
      {root / "studio/motion/t.music", secrets, true, kBase + "motion/t/music", no_file},
      {root / "studio/voices/v.mp3", secrets, false, kBase + "voices/v/audio.mp3", no_file},
      {designs / "y.json", secrets, false, kBase + "designs/y", no_record},
      {designs / "z.json", secrets, true, kBase + "designs/z", no_record},
      {designs / "p.json", plan, false, kBase + "designs/p", no_record},
      {designs / "q.json", plan, true, kBase + "designs/q", no_record},
      {root / "design-systems/hubkit.json", hub, true, brands + "hubkit", no_brand},
      {root / "design-systems/seckit.json", secrets, true, brands + "seckit", no_brand},
      {root / "design-systems/plankit.json", plan, true, brands + "plankit", no_brand},
      // Out of its folder to a file of the user's: a creation's file is the folder's own.
      {root / "studio/voices/w.mp3", home.path() / "photo.png", false, kBase + "voices/w/audio.mp3", no_file},
      // Kept inside the folder, or another name of the user's own file: read as ever.
      {designs / "alias.png", designs / "ok.png", false, kBase + "designs/alias/preview.png", ""},
      {designs / "mine.json", home.path() / "mine.json", true, kBase + "designs/mine", ""},
  };
  // The links are made after their targets and the records above exist; hard links need the target
  // on the same file system.
  for (const auto& r : roads) {
    fs::create_directories(r.at.parent_path());
    if (r.hard)
      fs::create_hard_link(r.to, r.at);
    else
      fs::create_symlink(r.to, r.at);
  }
  // These records are saved after their links, so the file reads below find a record.
  ASSERT_EQ(as_studio("PUT", kBase + "voices/w", json{{"id", "w"}}.dump()).status, 200);
  ASSERT_EQ(as_studio("PUT", kBase + "designs/alias", json{{"id", "alias"}}.dump()).status, 200);

  // True when a body holds the hub client secret or either vault value.
  auto holds_secret = [&](const std::string& body) {
    return body.find(hub_secret) != std::string::npos ||
           std::ranges::any_of(vault_values,
                               [&](const std::string& v) { return body.find(v) != std::string::npos; });
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.at.string());
    auto res = as_studio("GET", r.get);
    EXPECT_FALSE(holds_secret(res.body));
    if (!r.refusal.empty()) {
      EXPECT_EQ(error_of(res), r.refusal);
    } else if (r.get.ends_with(".png")) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, read_file(r.to));
    } else {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(json::parse(res.body), json::parse(read_file(r.to)));
    }
  }

  // The lists leave them out: no engine file is listed, no preview of one is claimed.
  auto listed = as_studio("GET", kBase + "designs");
  ASSERT_EQ(listed.status, 200);
  EXPECT_FALSE(holds_secret(listed.body));
  std::map<std::string, bool> previews;
  const json items = json::parse(listed.body)["items"];
  for (const auto& e : items) previews[e["id"]] = e["hasPreview"];
  // x and xh, linked to the secret store, claim no preview; alias, linked inside the folder, keeps
  // one.
  EXPECT_EQ(previews, (std::map<std::string, bool>{
                          {"alias", true}, {"mine", false}, {"ok", true}, {"x", false}, {"xh", false}}));
  auto kits = as_studio("GET", "/engine/v1/brands");
  ASSERT_EQ(kits.status, 200);
  EXPECT_FALSE(holds_secret(kits.body));
  std::vector<std::string> kit_ids;
  const json kept = json::parse(kits.body)["brands"];
  for (const auto& b : kept) kit_ids.push_back(b["id"]);
  // Only the brand saved through the route is listed; none of the three linked kits is.
  EXPECT_EQ(kit_ids, std::vector<std::string>{"acme"});
  EXPECT_EQ(json::parse(as_studio("GET", brands + "acme").body)["name"], "Acme");
}

TEST_F(CreationsE2e, AFailedSaveKeepsTheOldFileAndAnnouncesNothing) {
  save_record("designs", "d1", {{"title", "old"}});
  const std::string before = read_file(studio() / "designs" / "d1.json");
  // Its temporary name taken by a folder: the write cannot start.
  fs::create_directories(studio() / "designs" / "d1.json.tmp" / "inside");
  // Opened after the setup save, so that save's event is not read.
  EventReader events(engine());
  auto res = call("PUT", "designs/d1", json{{"id", "d1"}, {"title", "new"}}.dump());
  // The message starts with a fixed text and carries the OS error.
  EXPECT_EQ(error_of(res).rfind("500 save_failed Could not save: ", 0), 0u) << res.body;
  EXPECT_NE(res.body.find("(os error "), std::string::npos) << res.body;
  EXPECT_EQ(read_file(studio() / "designs" / "d1.json"), before);
  fs::remove_all(studio() / "designs" / "d1.json.tmp");
  // The next event is the next save's, not one of the failure.
  ASSERT_EQ(engine().call("PUT", "/engine/v1/appearance", R"({"theme":"light"})").status, 200);
  // A library.changed read first would mean the failed save was announced.
  EXPECT_EQ(events.next_of({"library.changed", "appearance.changed"}).kind, "appearance.changed");
}

// Two 3 MiB uploads to one file are interleaved: a's first half, b's first half, then the rest of
// each.
TEST_F(CreationsE2e, TwoSavesOfOneFileLeaveOneOfThemWhole) {
  save_record("motion", "race");
  auto headers = engine().hub();
  const std::string a = mp4(3 << 20, 'a'), b = mp4(3 << 20, 'b');
  const std::string req_a = request_text("PUT", kBase + "motion/race/video.mp4", headers, a);
  const std::string req_b = request_text("PUT", kBase + "motion/race/video.mp4", headers, b);
  const std::size_t half = req_a.size() / 2;
  HttpConn ca(engine().port()), cb(engine().port());
  // Both bodies half sent before either ends: their writes overlap in time.
  ASSERT_TRUE(ca.send(std::string_view(req_a).substr(0, half)));
  std::promise<void> b_half;
  std::thread second([&] {
    cb.send(std::string_view(req_b).substr(0, half));
    b_half.set_value();
    cb.send(std::string_view(req_b).substr(half));
  });
  // Waits until b's first half is out before a's rest is sent.
  b_half.get_future().wait();
  ca.send(std::string_view(req_a).substr(half));
  auto ra = ca.read_response();
  auto rb = cb.read_response();
  second.join();
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_EQ(rb.status, 200) << rb.body;
  const std::string stored = read_file(studio() / "motion" / "race.mp4");
  // The file must hold one whole body, not bytes from both.
  EXPECT_TRUE(stored == a || stored == b) << "a mixture of " << stored.size() << " bytes";
}

}  // namespace
