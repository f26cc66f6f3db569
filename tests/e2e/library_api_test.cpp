// The library routes and media addresses, black-box: the real binary over a temporary HOME
// with a picture, a video without poster, a voice-over, a brand with an SVG logo and a
// Tinkery app; web views played by calls without any secret.
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kLibrary = "/engine/v1/library";
const std::string kCsp = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// Bytes over several pieces of the file body, zeros among them.
std::string picture_bytes() {
  std::string s(600 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7) % 256);
  return s;
}

class LibraryApiE2e : public ::testing::Test {
 protected:
  LibraryApiE2e() {
    write_file(data() / "images/set/p1.json", json{{"id", "p1"}, {"prompt", "Picture p1"}}.dump());
    write_file(data() / "images/set/p1.png", picture_bytes());
    write_file(data() / "videos/clip/v1.json", json{{"id", "v1"}, {"prompt", "Clip"}}.dump());
    write_file(data() / "videos/clip/v1.mp4", "video-bytes");
    write_file(data() / "studio/voices/vo1.json", json{{"id", "vo1"}, {"title", "Greeting"}}.dump());
    write_file(data() / "studio/voices/vo1.mp3", "mp3-bytes");
    write_file(data() / "design-systems/b1.json",
               json{{"id", "b1"}, {"name", "Acme"}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}.dump());
    write_file(data() / "tinkery/apps/myapp/zorvelle.app.json", json{{"name", "My App"}}.dump());
  }
  ~LibraryApiE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  void start(std::map<std::string, std::string> env = {}) {
    engine_ = std::make_unique<RunningEngine>(home_, std::move(env));
  }
  RunningEngine& engine() { return *engine_; }
  fs::path data() const { return home_ / ".zorvelle"; }

  json list(const std::string& query = "") {
    auto res = engine().call("GET", kLibrary + query);
    EXPECT_EQ(res.status, 200) << query << " " << res.body;
    return json::parse(res.body);
  }
  json item(const std::string& id) {
    auto res = engine().call("GET", kLibrary + "/" + id);
    EXPECT_EQ(res.status, 200) << id << " " << res.body;
    return json::parse(res.body);
  }
  // As a web view asks: no secret, no API version.
  HttpResponse fetch(const std::string& target, std::string host = "") {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(engine().port());
    return http_call(engine().port(), "GET", target, {{"host", host}});
  }

  fs::path home_ = make_temp_dir();
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(LibraryApiE2e, ListsPageAndFilterTheLibrary) {
  for (int i = 0; i < 1001; ++i) {
    auto name = "bulk" + std::to_string(i);
    write_file(data() / "images/bulk" / (name + ".json"), json{{"id", name}, {"prompt", "Bulk"}}.dump());
    write_file(data() / "images/bulk" / (name + ".png"), "x");
  }
  start();
  const std::uint64_t total = 1006;
  struct Case {
    std::string query;
    std::size_t items;
    std::uint64_t total;
  } cases[] = {
      {"", 200, total},
      {"?limit=0", 0, total},
      {"?limit=5000", 1000, total},
      {"?offset=1000&limit=1000", 6, total},
      {"?offset=1006", 0, total},
      {"?offset=5000", 0, total},
      {"?q=%20%20PICTURE%20p1%20", 1, 1},
      {"?app=Studio", 0, 0},
      {"?app=tinkery", 1, 1},
      {"?kind=voice", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = list(c.query);
    EXPECT_EQ(page["items"].size(), c.items);
    EXPECT_EQ(page["total"], c.total);
  }
  for (auto query : {"?kind=Image", "?kind=music", "?limit=-1", "?limit=1&limit=2"}) {
    auto res = engine().call("GET", kLibrary + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << query;
  }

  // Item objects: absent keys are left out, never null; backup off gives no cloud issue.
  auto video = item("video:v1");
  EXPECT_FALSE(video.contains("previewUrl"));
  EXPECT_TRUE(video.contains("fileUrl"));
  EXPECT_EQ(video["hasPreview"], false);
  auto app = item("app:myapp");
  EXPECT_EQ(app["path"], (data() / "tinkery/apps/myapp").string());
  EXPECT_FALSE(app.contains("fileUrl"));
  auto voice = item("voice:vo1");
  EXPECT_EQ(voice["title"], "Greeting");
  EXPECT_EQ(voice["mime"], "audio/mpeg");
  EXPECT_EQ(voice["backedUp"], false);
  EXPECT_EQ(voice["cloudExcluded"], false);
  const auto page = list("?limit=1000");
  for (const auto& i : page["items"]) EXPECT_FALSE(i.contains("cloudIssue")) << i["id"];

  auto missing = engine().call("GET", kLibrary + "/image:nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("not_found", "This item is not in the library."));
  EXPECT_EQ(item("image%3Ap1")["id"], "image:p1");
}

TEST_F(LibraryApiE2e, MediaAddressesServeWithoutTheSecret) {
  write_file(data() / "videos/clip/v2.json", json{{"id", "v2"}}.dump());
  write_file(data() / "videos/clip/v2.mp4", "v2");
  write_file(data() / "videos/clip/v2.png", "poster");
  start();
  const auto picture = item("image:p1");
  const std::string file_url = picture["fileUrl"];
  ASSERT_TRUE(file_url.starts_with("/engine/v1/media/"));
  EXPECT_TRUE(file_url.ends_with("/image%3Ap1/file"));
  const auto token = file_url.substr(17, 32);

  for (auto url : {file_url, "/engine/v1/media/" + token + "/image:p1/file"}) {
    SCOPED_TRACE(url);
    auto res = fetch(url);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body == picture_bytes());
    EXPECT_EQ(res.header("content-length"), std::to_string(picture_bytes().size()));
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(res.header("cache-control"), "private, max-age=3600");
    EXPECT_EQ(res.header("content-security-policy"), kCsp);
    // Cached for an hour: a page's CORS fetch must not be handed what an <img> stored.
    EXPECT_FALSE(res.has("access-control-allow-origin"));
    EXPECT_EQ(res.header("vary"), "origin");
  }
  auto brand = fetch(item("brand:b1")["previewUrl"].get<std::string>());
  EXPECT_EQ(brand.status, 200);
  EXPECT_EQ(brand.body, "<svg/>");
  EXPECT_EQ(brand.header("content-type"), "image/svg+xml");
  EXPECT_EQ(brand.header("content-security-policy"), kCsp);

  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);
  const std::string poster_url = item("video:v2")["previewUrl"];
  fs::remove(data() / "videos/clip/v2.png");
  struct Case {
    std::string what, target;
  } refused[] = {
      {"upper-case token", "/engine/v1/media/" + upper + "/image%3Ap1/file"},
      {"file token for the preview", "/engine/v1/media/" + token + "/image%3Ap1/preview"},
      {"shorter token", "/engine/v1/media/" + token.substr(1) + "/image%3Ap1/file"},
      {"a preview that is gone", poster_url},
      {"too few parts", "/engine/v1/media/" + token + "/image%3Ap1"},
      {"too many parts", file_url + "/more"},
      {"a broken escape in the id", "/engine/v1/media/" + token + "/image%3/file"},
      {"a broken escape in the token", "/engine/v1/media/%zz" + token.substr(3) + "/image%3Ap1/file"},
      {"an id that is not UTF-8", "/engine/v1/media/" + token + "/image%3Ap%FF/file"},
      {"a broken escape in the variant", "/engine/v1/media/" + token + "/image%3Ap1/fil%e"},
  };
  for (const auto& c : refused) {
    auto res = fetch(c.target);
    EXPECT_EQ(res.status, 404) << c.what;
    EXPECT_EQ(res.body, "") << c.what;
  }
  auto elsewhere = fetch(file_url, "evil.test:" + std::to_string(engine().port()));
  EXPECT_EQ(elsewhere.status, 421);
}

TEST_F(LibraryApiE2e, AppsRegisterTheirFilesAndDeleteItems) {
  start();
  EventReader events(engine());
  for (auto path : {"/no/such/file", "relative/file.txt", ""}) {
    auto res = engine().call("POST", kLibrary, json{{"path", path}}.dump());
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(res.body, error_body("invalid_item", "The file does not exist.")) << path;
  }
  EXPECT_FALSE(fs::exists(data() / "library/index.json"));
  EXPECT_EQ(engine().call("POST", kLibrary, R"({"title":"no path"})").status, 422);

  const auto made = home_ / "exports" / "report.pdf";
  write_file(made, "pdf-bytes");
  auto res = engine().call("POST", kLibrary, json{{"path", made.string()}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto added = json::parse(res.body);
  const std::string id = added["id"];
  EXPECT_TRUE(id.starts_with("file:"));
  EXPECT_EQ(added["title"], "report.pdf");
  EXPECT_EQ(added["sourceApp"], "hub");
  EXPECT_EQ(added["mime"], "application/pdf");
  EXPECT_EQ(fetch(added["fileUrl"].get<std::string>()).body, "pdf-bytes");
  auto changed = events.next_of({"library.changed"});
  EXPECT_EQ(changed.data, json({{"id", id}}));

  auto gone = engine().call("DELETE", kLibrary + "/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":true})");
  EXPECT_EQ(events.next_of({"library.changed"}).data, json({{"id", id}, {"deleted", true}}));
  EXPECT_EQ(read_file(made), "pdf-bytes");
  EXPECT_EQ(read_file(data() / "library/index.json").find(id.substr(5)), std::string::npos);
  EXPECT_EQ(engine().call("GET", kLibrary + "/" + id).status, 404);

  auto unknown = engine().call("DELETE", kLibrary + "/image:nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("delete_failed", "This item is not in the library."));

  // A registered path that is no longer a file still lists, without a file address.
  auto again = json::parse(engine().call("POST", kLibrary, json{{"path", made.string()}}.dump()).body);
  fs::remove(made);
  fs::create_directories(made);
  auto listed = item(again["id"].get<std::string>());
  EXPECT_EQ(listed["path"], made.string());
  EXPECT_FALSE(listed.contains("fileUrl"));
}

TEST_F(LibraryApiE2e, LinksInTheScannedFoldersAreFollowedButNotIntoTheEngine) {
  // An app kept elsewhere, linked into the apps folder.
  const auto elsewhere = home_ / "projects" / "linked";
  write_file(elsewhere / "zorvelle.app.json", json{{"name", "Linked"}}.dump());
  fs::create_directory_symlink(elsewhere, data() / "tinkery/apps/linked");
  // A picture beside its record that is a link to the Hub's client file.
  write_file(data() / "images/set/leak.json", json{{"id", "leak"}}.dump());
  fs::create_symlink(data() / "engine/clients/hub.json", data() / "images/set/leak.png");
  const std::string ide = register_client(home_, "ide");
  start();

  std::vector<std::string> ids;
  const auto listed = list();
  for (const auto& i : listed["items"]) ids.push_back(i["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "app:linked"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "image:leak"), ids.end());
  EXPECT_EQ(engine().call_as(ide, "GET", kLibrary + "/image:leak").status, 404);
  EXPECT_EQ(item("app:linked")["title"], "Linked");

  auto gone = engine().call_as(ide, "DELETE", kLibrary + "/app:linked");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "tinkery/apps/linked")));
  EXPECT_EQ(read_file(elsewhere / "zorvelle.app.json"), (json{{"name", "Linked"}}.dump()));
}

// Another name of the Hub's client file is the engine's file all the same, and the kernel's
// views under /proc are no files of the user's: neither is registered, listed or served.
TEST_F(LibraryApiE2e, HardLinksToTheEnginesFilesAndSystemFilesAreRefused) {
  const auto hub = data() / "engine/clients/hub.json";
  write_file(data() / "images/set/leak.json", json{{"id", "leak"}}.dump());
  const std::string ide = register_client(home_, "ide");
  start();
  fs::create_hard_link(hub, home_ / "doc.json");
  fs::create_hard_link(hub, data() / "images/set/leak.png");
  fs::create_hard_link(hub, data() / "design-systems/hubkit.json");
  write_file(home_ / "photo.png", "photo");
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);

  const std::string own = "This file belongs to the engine and cannot be added to the library.";
  const std::string system =
      "Files under /proc, /sys and /dev are not files on a disk and cannot be added to the library.";
  const std::string photo = (home_ / "photo.png").string();
  struct Case {
    json body;
    std::string message;
  } refused[] = {
      {{{"path", (home_ / "doc.json").string()}}, own},
      {{{"path", photo}, {"previewPath", (home_ / "doc.json").string()}}, own},
      {{{"path", "/proc/self/environ"}}, system},
      {{{"path", photo}, {"previewPath", "/proc/self/environ"}}, system},
      {{{"path", "/proc/self/cmdline"}}, system},
      {{{"path", (home_ / "pipe").string()}}, "Only a regular file or a folder can be added to the library."},
      {{{"path", photo}, {"previewPath", (home_ / "pipe").string()}}, "The preview must be a regular file."},
  };
  for (const auto& c : refused) {
    auto res = engine().call_as(ide, "POST", kLibrary, c.body.dump());
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, error_body("invalid_item", c.message)) << c.body;
  }
  const auto listed = list();
  for (const auto& i : listed["items"]) {
    EXPECT_NE(i["id"], "image:leak");
    EXPECT_NE(i["path"], (data() / "design-systems/hubkit.json").string());
  }
  EXPECT_EQ(engine().call_as(ide, "GET", kLibrary + "/image:leak").status, 404);

  // A brand's images are served as the library serves its files.
  const auto assets = data() / "design-systems/b1/assets";
  fs::create_directories(assets);
  fs::create_hard_link(hub, assets / "hard.png");
  fs::create_symlink(hub, assets / "link.png");
  for (auto asset : {"hard", "link"}) {
    auto res = engine().call_as(ide, "GET", std::string("/engine/v1/brands/b1/assets/") + asset);
    EXPECT_EQ(res.status, 404) << asset;
    EXPECT_EQ(res.body, error_body("not_found", "Asset not found.")) << asset;
  }

  // A registered picture that becomes another name of the Hub's file serves nothing.
  auto added = engine().call_as(ide, "POST", kLibrary, json{{"path", photo}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const auto item = json::parse(added.body);
  EXPECT_EQ(fetch(item["fileUrl"].get<std::string>()).body, "photo");
  fs::remove(home_ / "photo.png");
  fs::create_hard_link(hub, home_ / "photo.png");
  for (auto url : {item["fileUrl"], item["previewUrl"]}) {
    auto served = fetch(url.get<std::string>());
    EXPECT_EQ(served.status, 404) << url;
    EXPECT_EQ(served.body, "") << url;
  }
}

TEST_F(LibraryApiE2e, AnAddressDiesWithTheEngineThatMadeIt) {
  start();
  const std::string before = item("image:p1")["fileUrl"];
  EXPECT_EQ(fetch(before).status, 200);
  engine_.reset();
  start();
  auto old = fetch(before);
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.body, "");
  EXPECT_EQ(fetch(item("image:p1")["fileUrl"].get<std::string>()).status, 200);
}

// Against the fake backend: the plan allows pictures only and sets no object limit.
TEST_F(LibraryApiE2e, ItemsTellHowTheyStandInTheCloudBackup) {
  FakeSignIn fake;
  fake.route("GET", "/library-storage/usage", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"plan", "Pro"},
                                  {"usedBytes", 0},
                                  {"limitBytes", 1u << 30},
                                  {"kinds", {"image"}},
                                  {"maxObjectBytes", 0}});
  });
  fake.route("GET", "/library-storage/objects", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"objects", {{{"itemKey", "image:p1"}, {"id", "o-p1"}}}}});
  });
  write_file(data() / "images/set/p2.json", json{{"id", "p2"}}.dump());
  write_file(data() / "images/set/p2.png", std::string(2048, 'b'));
  start(fake.engine_env());
  ASSERT_TRUE(sign_in(engine()));
  EventReader events(engine());
  ASSERT_EQ(engine().call("POST", "/engine/v1/library/sync", R"({"enabled":true})").status, 200);
  for (;;) {
    auto s = events.next_of({"library.sync"}).data;
    if (s["state"] == "idle" && !s["lastSyncAt"].is_null()) break;
  }

  auto voice = item("voice:vo1");
  EXPECT_EQ(voice["cloudIssue"], "plan");
  EXPECT_TRUE(voice.contains("cloudError") && voice["cloudError"].is_null());
  EXPECT_EQ(item("image:p2")["cloudIssue"], "waiting");
  EXPECT_FALSE(item("app:myapp").contains("cloudIssue"));
  auto p1 = item("image:p1");
  EXPECT_EQ(p1["backedUp"], true);
  EXPECT_FALSE(p1.contains("cloudIssue"));

  // Signed out, the cloud copy cannot be reached: the item is deleted all the same.
  ASSERT_EQ(engine().call("POST", "/engine/v1/account/sign-out").status, 200);
  auto gone = engine().call("DELETE", kLibrary + "/image:p1");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":true})");
  EXPECT_TRUE(fake.requests("/library-storage/objects/o-p1").empty());
  EXPECT_FALSE(fs::exists(data() / "images/set/p1.png"));
}

}  // namespace
