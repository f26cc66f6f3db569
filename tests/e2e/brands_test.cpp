// Brand kits, black-box: one engine with a fresh HOME for the suite. Images are fetched from
// a fake on loopback under a public-looking name: the engine's test seams answer the name
// with a public address and dial loopback in its place; nothing leaves the machine.
#include <engine_core/common/encode.hpp>
#include <engine_core/common/text.hpp>

#include <nlohmann/json.hpp>

#include <fake_http_server.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Tests brand kits from outside the engine process. It covers saving, listing and reading brand
// JSON under design-systems, storing one image per asset name, and fetching remote images into
// data URLs. One World per suite holds a fresh home with the ide client registered, two loopback
// fake servers and the engine. The engine is started with host and dial overrides, so names
// resolve to chosen addresses while every dial lands on a fake. site answers for images.example.
// inner stands for every local-network target and must never see a request.
constexpr const char* kPublic = "93.184.216.34";  // images.example
// Largest fetched body accepted: /exact serves exactly this many bytes (2 × 1024 × 1024) and
// succeeds, while /over serves one more and fails.
constexpr std::size_t kDownloadLimit = 2097152;
// Largest decoded asset stored: 6 × 1024 × 1024 bytes. The asset test stores exactly this much and
// is refused at one byte more.
constexpr std::size_t kAssetLimit = 6291456;
// The single message every local-network refusal must carry, whatever form the address took.
const std::string kLocal = "Local network images cannot be downloaded.";

// Byte i is (7·i + 1) taken modulo 256 by the char cast: 1, 8, 15, and so on. Since 7 is odd,
// every byte value appears, including NUL, so comparisons check binary content.
std::string payload(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

// An empty type leaves out Content-Type altogether, which is how /untyped is served; chunked sends
// the single body with chunked transfer instead of a length.
FakeResponse typed(std::string type, std::string body, bool chunked = false) {
  FakeResponse r;
  r.chunks.push_back(std::move(body));
  r.chunked = chunked;
  if (!type.empty()) r.header("Content-Type", std::move(type));
  return r;
}

// IPv6 forms that carry 127.0.0.1: IPv4-compatible, IPv4-translated, NAT64, 6to4 and
// Teredo (its client address inverted); and a site-local address.
const std::string kEmbedded[] = {"::127.0.0.1",   "::ffff:0:7f00:1", "64:ff9b::7f00:1",
                                 "2002:7f00:1::", "2001:0:4136:e378:8000:63bf:80ff:fffe", "fec0::1"};

// Each of them dialled at `port` leads to the loopback fake there, so a fetch that let one
// through would reach it.
std::string embedded_dials(std::uint16_t port) {
  std::string out;
  for (const auto& a : kEmbedded)
    out += ";[" + a + "]:" + std::to_string(port) + "=127.0.0.1:" + std::to_string(port);
  return out;
}

// The engine and the fakes it reaches, shared by every test of the suite.
struct World {
  // ide can be initialised from home because home is declared first and members are constructed in
  // declaration order.
  World() : ide(register_client(home.path(), "ide")) {
    site.fallback([this](const FakeRequest& r) { return serve(r); });
    inner.fallback([](const FakeRequest&) { return FakeResponse::text(200, "inside"); });
    // The engine is created last because its environment needs both fake ports. images.example
    // resolves to kPublic, lan.example to a private address, mixed.example to a public and a
    // private address, and nat64.example to a NAT64-form address. Dials to kPublic on port 80
    // reach site, and the embedded IPv6 forms at inner's port reach inner.
    engine = std::make_unique<RunningEngine>(
        home.path(),
        std::map<std::string, std::string>{
            {"ZORVELLE_TEST_HOSTS", std::string("images.example=") + kPublic +
                                        ";lan.example=10.0.0.5;mixed.example=" + kPublic +
                                        ",192.168.1.9;nat64.example=64:ff9b::a00:5"},
            {"ZORVELLE_TEST_DIAL", std::string(kPublic) + ":80=127.0.0.1:" + std::to_string(site.port()) +
                                       embedded_dials(inner.port())},
        });
  }

  // Routes by path alone. /loop/N redirects to N+1 without end, so only the engine's redirect
  // limit stops it. substr(13) and substr(6) strip the "/to-embedded/" and "/loop/" prefixes.
  FakeResponse serve(const FakeRequest& r) const {
    const std::string& p = r.path;
    if (p == "/logo.png") return typed("image/png", "PNGDATA");
    if (p == "/page") return typed("text/html", "<html></html>");
    if (p == "/jpeg") return typed("Image/JPEG; q=1", "JPEG");
    if (p == "/untyped") return typed("", "RAW");
    if (p == "/exact") return typed("image/gif", payload(kDownloadLimit));
    if (p == "/over") return typed("image/gif", payload(kDownloadLimit + 1));
    if (p == "/over-chunked") return typed("image/gif", payload(kDownloadLimit + 1), true);
    if (p == "/missing") return FakeResponse::text(404, "gone");
    if (p == "/moved") return FakeResponse::redirect(302, "/logo.png");
    if (p == "/to-loopback") return FakeResponse::redirect(302, "http://127.0.0.1:" + std::to_string(inner.port()) + "/");
    if (p == "/to-lan") return FakeResponse::redirect(307, "http://lan.example/x.png");
    if (p == "/to-ftp") return FakeResponse::redirect(301, "ftp://images.example/x.png");
    if (p.starts_with("/to-embedded/"))
      return FakeResponse::redirect(302,
                                    "http://[" + p.substr(13) + "]:" + std::to_string(inner.port()) + "/");
    if (p.starts_with("/loop/")) return FakeResponse::redirect(302, "/loop/" + std::to_string(std::stoi(p.substr(6)) + 1));
    return FakeResponse::text(404, "no route");
  }

  // Declaration order also sets teardown: engine is destroyed first, then the fakes, then the home
  // it ran in.
  TempHome home;
  std::string ide;
  FakeHttpServer site, inner;
  std::unique_ptr<RunningEngine> engine;
};

class BrandsE2e : public ::testing::Test {
 protected:
  // Built once for the whole suite; every test shares the same engine, fakes and home.
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() { delete world_; }

  static const RunningEngine& engine() { return *world_->engine; }
  static HttpResponse as_ide(std::string_view method, std::string_view target, std::string_view body = {}) {
    return engine().call_as(world_->ide, method, target, body);
  }
  static HttpResponse fetch(const std::string& url) {
    return as_ide("POST", "/engine/v1/brands/fetch", json{{"url", url}}.dump());
  }
  static fs::path brands_dir() { return world_->home.data_root() / "design-systems"; }
  static fs::path assets(const std::string& id) { return brands_dir() / id / "assets"; }
  // Sorted so results don't depend on directory iteration order.
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  static World* world_;
};

World* BrandsE2e::world_ = nullptr;

TEST_F(BrandsE2e, SavesABrandAsSentWithMembersInNameOrder) {
  EventReader events(engine());
  auto saved = as_ide("PUT", "/engine/v1/brands/acme",
                      R"({"name":"Acme","id":"acme","colors":{"primary":"#2563eb","accent":"#fff"},"zeta":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Members are stored sorted by name at every level (accent before primary inside colors), and
  // unknown members such as zeta are kept.
  const std::string stored = R"({"colors":{"accent":"#fff","primary":"#2563eb"},"id":"acme","name":"Acme","zeta":1})";
  EXPECT_EQ(saved.body, stored);
  EXPECT_EQ(events.next_of({"library.changed"}).data, json::object());
  // The file holds the same document, pretty-printed with a two-space indent.
  EXPECT_EQ(read_file(brands_dir() / "acme.json"), json::parse(stored).dump(2));
  EXPECT_FALSE(fs::exists(brands_dir() / "acme.json.tmp"));
  EXPECT_EQ(as_ide("GET", "/engine/v1/brands/acme").body, stored);

  struct Case {
    std::string target, body;
    int status;
    std::string code;
  };
  const std::string id64(64, 'a');
  // Rows are checked in a fixed order. A body id that differs from the path (ACME), is missing, is
  // not a string, or sits in an array answers invalid_id. So do an id with a space and a
  // 65-character id, while 64 characters pass. With a valid id, a blank name, a colors value that
  // is not an object, or a missing name or colors answers invalid_brand.
  const Case cases[] = {
      {"/engine/v1/brands/acme", R"({"id":"ACME","name":"A","colors":{}})", 400, "invalid_id"},
      {"/engine/v1/brands/acme", R"({"name":"A","colors":{}})", 400, "invalid_id"},
      {"/engine/v1/brands/acme", R"({"id":5,"name":"A","colors":{}})", 400, "invalid_id"},
      {"/engine/v1/brands/acme", R"(["acme"])", 400, "invalid_id"},
      {"/engine/v1/brands/a%20b", R"({"id":"a b","name":"A","colors":{}})", 400, "invalid_id"},
      {"/engine/v1/brands/" + id64 + "a", json{{"id", id64 + "a"}, {"name", "A"}, {"colors", json::object()}}.dump(),
       400, "invalid_id"},
      {"/engine/v1/brands/acme", R"({"id":"acme","name":"   ","colors":{}})", 400, "invalid_brand"},
      {"/engine/v1/brands/acme", R"({"id":"acme","name":"A","colors":["#fff"]})", 400, "invalid_brand"},
      {"/engine/v1/brands/acme", R"({"id":"acme","colors":{}})", 400, "invalid_brand"},
      {"/engine/v1/brands/acme", R"({"id":"acme","name":"A"})", 400, "invalid_brand"},
      {"/engine/v1/brands/" + id64, json{{"id", id64}, {"name", "A"}, {"colors", json::object()}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = as_ide("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.code.empty()) {
      auto message = c.code == "invalid_id" ? "Invalid brand id." : "A brand needs a name and colors.";
      EXPECT_EQ(r.body, error_body(c.code, message)) << c.body;
    }
  }
  // None of the refused saves changed acme.json.
  EXPECT_EQ(read_file(brands_dir() / "acme.json"), json::parse(stored).dump(2));
  EXPECT_EQ(as_ide("PUT", "/engine/v1/brands/acme", "not json").status, 400);
  fs::remove(brands_dir() / (id64 + ".json"));
}

TEST_F(BrandsE2e, ABrandIsAtMostFourMebibytesOfPrettyText) {
  json doc = {{"id", "big"}, {"name", "Big"}, {"colors", json::object()}, {"pad", ""}};
  // room is the padding that brings the pretty-printed text to exactly 4194304 bytes (4 × 1024 ×
  // 1024). The size counts the two-space form that is stored, not the compact body sent.
  const std::size_t room = 4194304 - doc.dump(2).size();
  doc["pad"] = std::string(room, 'x');
  ASSERT_EQ(doc.dump(2).size(), 4194304u);
  EXPECT_EQ(as_ide("PUT", "/engine/v1/brands/big", doc.dump()).status, 200);
  doc["pad"] = std::string(room + 1, 'x');
  auto refused = as_ide("PUT", "/engine/v1/brands/big", doc.dump());
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, error_body("too_large", "This brand is too large to save."));
  // The refused save left the accepted file at its full size.
  EXPECT_EQ(fs::file_size(brands_dir() / "big.json"), 4194304u);
  fs::remove(brands_dir() / "big.json");
}

TEST_F(BrandsE2e, ListsSavedBrandsNewestFirst) {
  // Only files written here may be listed; an empty directory answers an empty list.
  fs::remove_all(brands_dir());
  auto empty = as_ide("GET", "/engine/v1/brands");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"brands":[]})");

  for (const auto& [id, at] : std::vector<std::pair<std::string, json>>{
           {"mid", "2025-05-01T09:00:00Z"}, {"undated", nullptr}, {"new", "2025-05-02T10:00:00Z"}}) {
    json doc = {{"id", id}, {"name", id}, {"colors", json::object()}};
    if (!at.is_null()) doc["updatedAt"] = at;
    ASSERT_EQ(as_ide("PUT", "/engine/v1/brands/" + id, doc.dump()).status, 200);
  }
  // Listed under the id inside the file ("other"), not the file name. numbered's non-string
  // updatedAt sorts it with the undated brands.
  write_file(brands_dir() / "renamed.json", R"({"id":"other","updatedAt":"2025-01-01"})");
  write_file(brands_dir() / "numbered.json", R"({"id":"old","updatedAt":7})");
  // Not listed.
  write_file(brands_dir() / "spaced.json", R"({"id":"a b","updatedAt":"2030"})");
  write_file(brands_dir() / "long.json", json{{"id", std::string(65, 'a')}}.dump());
  write_file(brands_dir() / "noid.json", R"({"name":"x"})");
  write_file(brands_dir() / "broken.json", R"({"id":"broken")");
  write_file(brands_dir() / "list.json", R"(["x"])");
  write_file(brands_dir() / "tmp.json.tmp", R"({"id":"tmp"})");
  write_file(brands_dir() / ".json", R"({"id":"dot"})");
  write_file(brands_dir() / "upper.JSON", R"({"id":"upper"})");

  auto listed = json::parse(as_ide("GET", "/engine/v1/brands").body)["brands"];
  std::vector<std::string> ids;
  for (const auto& b : listed) ids.push_back(b["id"]);
  // First come brands dated newest first: new, then mid, then other (2025-01-01). The undated
  // brands follow in no fixed order, so they are sorted before comparing.
  ASSERT_EQ(ids.size(), 5u) << listed.dump();
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"new", "mid", "other"}));
  std::vector<std::string> undated(ids.begin() + 3, ids.end());
  std::ranges::sort(undated);
  EXPECT_EQ(undated, (std::vector<std::string>{"old", "undated"}));
  // Each listed entry is the whole stored document.
  EXPECT_EQ(listed[0], json::parse(as_ide("GET", "/engine/v1/brands/new").body));

  auto missing = as_ide("GET", "/engine/v1/brands/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("not_found", "This brand is not saved."));
  // A file that doesn't parse reads as not saved. An array file is still served by id although the
  // listing skips it. A dot in the id is refused as invalid.
  EXPECT_EQ(as_ide("GET", "/engine/v1/brands/broken").status, 404);
  EXPECT_EQ(as_ide("GET", "/engine/v1/brands/list").body, R"(["x"])");
  EXPECT_EQ(as_ide("GET", "/engine/v1/brands/a.b").status, 400);
}

TEST_F(BrandsE2e, AFailedSaveKeepsTheBrandAndSavesAtOnceLandWhole) {
  const std::string first = R"({"colors":{},"id":"kit","name":"One"})";
  ASSERT_EQ(as_ide("PUT", "/engine/v1/brands/kit", first).status, 200);
  // A directory at the .tmp name makes the next save fail with 500, and the earlier brand must
  // survive.
  fs::create_directory(brands_dir() / "kit.json.tmp");
  auto failed = as_ide("PUT", "/engine/v1/brands/kit", R"({"colors":{},"id":"kit","name":"Two"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("save_failed", "Could not save the brand: Is a directory (os error 21)"));
  EXPECT_EQ(as_ide("GET", "/engine/v1/brands/kit").body, first);
  fs::remove(brands_dir() / "kit.json.tmp");

  std::vector<int> statuses(12);
  std::vector<std::thread> savers;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    savers.emplace_back([&, i] {
      // Names are 1 + 997·i characters long, so every length leaves remainder 1 mod 997. For
      // example, i = 3 gives 2992 = 3·997 + 1. The check on the stored name then shows the file is
      // one complete document from a single save.
      json doc = {{"id", "kit"}, {"name", std::string(1 + i * 997, 'n')}, {"colors", json::object()}};
      statuses[i] = as_ide("PUT", "/engine/v1/brands/kit", doc.dump()).status;
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(statuses, std::vector<int>(12, 200));
  auto stored = json::parse(read_file(brands_dir() / "kit.json"));
  EXPECT_EQ(stored["name"].get<std::string>().size() % 997, 1u);
  EXPECT_FALSE(fs::exists(brands_dir() / "kit.json.tmp"));
}

TEST_F(BrandsE2e, FetchesPublicImagesAsDataUrls) {
  struct Case {
    std::string path, type, bytes;
  };
  const Case cases[] = {
      {"/logo.png", "image/png", "PNGDATA"},
      {"/page", "image/png", "<html></html>"},
      {"/jpeg", "image/jpeg", "JPEG"},
      {"/untyped", "image/png", "RAW"},
      {"/moved", "image/png", "PNGDATA"},
      {"/exact", "image/gif", payload(kDownloadLimit)},
  };
  for (const auto& c : cases) {
    auto r = fetch("  http://images.example" + c.path + "\n");
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body.substr(0, 200);
    EXPECT_EQ(json::parse(r.body)["dataUrl"],
              "data:" + c.type + ";base64," + engine_core::text::encode_base64(c.bytes))
        << c.path;
  }

  struct Refusal {
    std::string url;
    int status;
    std::string code, message;
  };
  // The size limit holds whether the body is sent with a length or chunked. A redirect to ftp is
  // refused as an invalid address (400), not as a failed download (502).
  const Refusal refusals[] = {
      {"not a url", 400, "invalid_url", "Invalid image address."},
      {"ftp://images.example/a.png", 400, "invalid_url", "Only http and https images can be downloaded."},
      {"http://images.example/over", 502, "fetch_failed", "The image is too large."},
      {"http://images.example/over-chunked", 502, "fetch_failed", "The image is too large."},
      {"http://images.example/missing", 502, "fetch_failed", "Could not download the image (HTTP 404)."},
      {"http://images.example/loop/0", 502, "fetch_failed", "Could not download the image: Too many redirects."},
      {"http://images.example/to-ftp", 400, "invalid_url", "Only http and https images can be downloaded."},
  };
  for (const auto& c : refusals) {
    auto r = fetch(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, error_body(c.code, c.message)) << c.url;
  }
}

TEST_F(BrandsE2e, NothingIsFetchedFromTheLocalNetwork) {
  const std::string inner = std::to_string(world_->inner.port());
  // Covers local names, private, loopback, link-local and unspecified IPv4 and IPv6 literals,
  // shorthand and hex IPv4 forms, and IPv4-mapped IPv6. It also covers names resolving to private
  // or mixed addresses and redirects from the public site.
  const std::string urls[] = {
      "http://localhost:" + inner + "/a.png",
      "http://LOCALHOST./",
      "http://app.localhost/",
      "http://printer.local/",
      "http://10.1.2.3/",
      "http://127.0.0.1:" + inner + "/",
      "http://0x7f.1:" + inner + "/",
      "http://172.16.0.1/",
      "http://192.168.1.1/",
      "http://169.254.169.254/latest",
      "http://0.0.0.0:" + inner + "/",
      "http://[::1]:" + inner + "/",
      "http://[::]/",
      "http://[fe80::1]/",
      "http://[fd00::1]/",
      "http://[::ffff:10.0.0.1]/",
      "http://[::ffff:127.0.0.1]:" + inner + "/",
      // Names are looked up first, redirects are tested as the first address was.
      "http://lan.example/",
      "http://mixed.example/",
      "http://images.example/to-loopback",
      "http://images.example/to-lan",
      "http://nat64.example/",
  };
  std::vector<std::string> all(std::begin(urls), std::end(urls));
  // Each embedded form is tried both directly and as a redirect target from the public site.
  for (const auto& a : kEmbedded) {
    all.push_back("http://[" + a + "]:" + inner + "/");
    all.push_back("http://images.example/to-embedded/" + a);
  }
  for (const auto& url : all) {
    auto r = fetch(url);
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.body, error_body("invalid_url", kLocal)) << url;
  }
  // inner never received a request, so no refused address was dialled.
  EXPECT_EQ(world_->inner.request_count(), 0u);
}

TEST_F(BrandsE2e, KeepsOneImageOfEachNameWhateverItsType) {
  EventReader events(engine());
  const std::string target = "/engine/v1/brands/kit/assets/badge";
  // A non-base64 body is percent-decoded: %3Csvg%3E is stored as "<svg>".
  auto svg = as_ide("PUT", target, R"({"dataUrl":"data:image/svg+xml,%3Csvg%3E"})");
  ASSERT_EQ(svg.status, 200) << svg.body;
  EXPECT_EQ(svg.body, R"({"ext":"svg"})");
  EXPECT_EQ(events.next_of({"library.changed"}).data, json::object());
  EXPECT_EQ(read_file(assets("kit") / "badge.svg"), "<svg>");

  const std::string png = "\x89PNG\r\n\x1a\n" + payload(100);
  // The "data:" prefix may be left out. Saving a png under the same name replaces badge.svg, so
  // one file is kept per name.
  auto as_png = as_ide("PUT", target, json{{"dataUrl", "image/png;base64," + engine_core::text::encode_base64(png)}}.dump());
  ASSERT_EQ(as_png.status, 200) << as_png.body;
  EXPECT_EQ(as_png.body, R"({"ext":"png"})");
  EXPECT_EQ(files_in(assets("kit")), std::vector<std::string>{"badge.png"});
  // The stored bytes are served as they are, with their image type and restrictive headers.
  auto got = as_ide("GET", target);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.header("content-type"), "image/png");
  EXPECT_EQ(got.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(got.header("cache-control"), "private, max-age=3600");

  // A failed save leaves the image it was to replace.
  fs::create_directory(assets("kit") / "badge.gif.tmp");
  auto failed = as_ide("PUT", target, R"({"dataUrl":"data:image/gif,GIF89a"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("save_failed", "Could not save the image: Is a directory (os error 21)"));
  fs::remove(assets("kit") / "badge.gif.tmp");
  EXPECT_EQ(files_in(assets("kit")), std::vector<std::string>{"badge.png"});
  EXPECT_EQ(as_ide("GET", target).body, png);

  // Deleting the only file for the name empties the folder and announces library.changed.
  auto deleted = as_ide("DELETE", target);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_EQ(events.next_of({"library.changed"}).data, json::object());
  EXPECT_TRUE(files_in(assets("kit")).empty());
  for (const char* method : {"GET", "DELETE"}) {
    auto gone = as_ide(method, target);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.body, error_body("not_found", "Asset not found.")) << method;
  }
}

TEST_F(BrandsE2e, ImagesAreCheckedBeforeTheyAreStored) {
  const std::string target = "/engine/v1/brands/checks/assets/logo";
  // Exactly kAssetLimit decoded bytes are accepted.
  const std::string exact = engine_core::text::encode_base64(payload(kAssetLimit));
  auto saved = as_ide("PUT", target, json{{"dataUrl", "data:image/webp;base64," + exact}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  EXPECT_EQ(fs::file_size(assets("checks") / "logo.webp"), kAssetLimit);

  struct Accepted {
    std::string asset, data_url, file, bytes;
  };
  // In plain bodies, '+' stays literal and a broken or lone '%' is kept as it is. The upper-case
  // BASE64 row is stored as "A", so that marker is not taken as base64 and the body is only
  // percent-decoded. Other rows show that a repeated "data:" prefix, an upper-case type, extra
  // parameters, a missing prefix and whitespace around the base64 are all accepted.
  const Accepted accepted[] = {
      {"plus", "data:image/svg+xml,a+b%2", "plus.svg", "a+b%2"},
      {"percent", "data:image/svg+xml,%", "percent.svg", "%"},
      {"upper", "data:image/png;BASE64,%41", "upper.png", "A"},
      {"twice", "data:data:IMAGE/PNG;charset=x;base64,QUJD", "twice.png", "ABC"},
      {"spaced", "image/gif;base64, QUJD \n", "spaced.gif", "ABC"},
      {"padded", "data:image/avif;base64,QUI=", "padded.avif", "AB"},
  };
  for (const auto& c : accepted) {
    auto r = as_ide("PUT", "/engine/v1/brands/checks/assets/" + c.asset, json{{"dataUrl", c.data_url}}.dump());
    EXPECT_EQ(r.status, 200) << c.data_url << " " << r.body;
    EXPECT_EQ(read_file(assets("checks") / c.file), c.bytes) << c.data_url;
  }

  struct Refused {
    std::string data_url, message;
  };
  // Refused: one byte over the limit, empty bodies, a type not on the list (image/jpg), non-image
  // types, a missing comma, and base64 with a bad length, padding in the middle or a space inside.
  // QUJ= differs from the accepted QUI= only before its padding, so padding is checked strictly.
  const Refused refused[] = {
      {"data:image/webp;base64," + engine_core::text::encode_base64(payload(kAssetLimit + 1)),
       "The image is empty or too large."},
      {"data:image/png;base64,", "The image is empty or too large."},
      {"data:image/svg+xml,", "The image is empty or too large."},
      {"data:image/jpg;base64,AAAA", "Unsupported image type."},
      {"data:text/html,<p>", "Unsupported image type."},
      {"data:image/png;base64", "Invalid image data."},
      {"data:image/png;base64,abc", "Invalid image data."},
      {"data:image/png;base64,AB=C", "Invalid image data."},
      {"data:image/png;base64,QUJ=", "Invalid image data."},
      {"data:image/png;base64,QU JD", "Invalid image data."},
  };
  for (const auto& c : refused) {
    auto r = as_ide("PUT", target, json{{"dataUrl", c.data_url}}.dump());
    EXPECT_EQ(r.status, 400) << c.data_url.substr(0, 60);
    EXPECT_EQ(r.body, error_body("invalid_image", c.message)) << c.data_url.substr(0, 60);
  }
  // Seven files: logo.webp and the six accepted assets. No refused save wrote anything, and
  // logo.webp kept its size.
  EXPECT_EQ(files_in(assets("checks")).size(), 7u);
  EXPECT_EQ(fs::file_size(assets("checks") / "logo.webp"), kAssetLimit);

  struct Bad {
    std::string target;
    int status;
  };
  // An asset name with a dot, an encoded "..", an encoded slash in the brand id and a 65-character
  // name all answer invalid_id. This holds for every method, whatever the body.
  const Bad bad[] = {
      {"/engine/v1/brands/checks/assets/a.b", 400},
      {"/engine/v1/brands/checks/assets/%2E%2E", 400},
      {"/engine/v1/brands/ch%2Fecks/assets/logo", 400},
      {"/engine/v1/brands/checks/assets/" + std::string(65, 'a'), 400},
  };
  for (const auto& b : bad)
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto r = as_ide(method, b.target, method == std::string("PUT") ? R"({"dataUrl":"data:image/png,x"})" : "");
      EXPECT_EQ(r.status, b.status) << method << " " << b.target;
      EXPECT_EQ(r.body, error_body("invalid_id", "Invalid brand id.")) << method << " " << b.target;
    }
  // A body without dataUrl answers 422.
  EXPECT_EQ(as_ide("PUT", target, R"({"url":"x"})").status, 422);
}

}  // namespace
