// The model catalog, black-box: the real binary with a throwaway catalog key and a fake
// release server over TLS trusted through the test CA.
#include <engine_core/catalog/catalog.hpp>
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <catalog_signer.hpp>
#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Runs the real engine binary as a child process against a fake release server that serves signed
// catalog files over TLS. The tests check which catalog version is in use at start, how the hub's
// refresh replaces or keeps it, and what a second client sees. Release holds the signing key, a
// test CA and a server whose certificate that CA issued. Engine registers the hub and studio
// clients through the binary and reads their secrets. It then starts the engine with overrides
// pointing it at that server, the CA and the key, and waits for its port. Each test builds its own
// Release and home.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
constexpr const char* kPath = "/catalog/stable/catalog.json";

// The fake release server and the key the engines below trust.
struct Release {
  CatalogSigner signer;
  TestCa ca;
  FakeHttpServer server{ca.issue({"127.0.0.1"})};

  // The handler captures its own copy of the response; each call replaces the route.
  void serve(FakeResponse response) {
    server.route("GET", kPath, [response](const FakeRequest&) { return response; });
  }
  std::string file(unsigned version) const { return signer.file(catalog_json(version).dump()); }
  // The cache layout the engine writes: source, then a file with format 2, the payload text and
  // its base64 signature. ordered_json keeps this member order, so the text can be compared byte
  // for byte with the engine's own cache.
  std::string cache_text(unsigned version) const {
    auto payload = catalog_json(version).dump();
    return nlohmann::ordered_json(
               {{"source", "remote"},
                {"file", {{"format", 2}, {"payload", payload}, {"sig", base64(signer.signature(payload))}}}})
        .dump();
  }
};

class Engine {
 public:
  Engine(const Release& release, const fs::path& home, bool with_key = true)
      : home_(home), port_(free_port()) {
    // Registration runs before the engine starts; each secret is read back from the client file it
    // created.
    for (const char* app : {"hub", "studio"}) {
      auto r = run_engine(kBinary, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
      secrets_[app] = engine_core::clients::parse_client(
                          read_file(home_ / ".zorvelle/engine/clients" / (std::string(app) + ".json")))
                          .value()
                          .secret;
    }
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{
            {"ZORVELLE_ENGINE_PORT", std::to_string(port_)},
            {"ZORVELLE_TEST_CATALOG_KEY", with_key ? release.signer.key_base64() : ""},
            {"ZORVELLE_TEST_RELEASE_SERVER", "https://127.0.0.1:" + std::to_string(release.server.port())},
            {"ZORVELLE_TEST_EXTRA_CA_FILE", release.ca.ca_file().string()}});
    // Checks running() again so an engine that exited early throws instead of passing.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  ~Engine() {
    // Stopping and waiting fully lets a later Engine start on the same home.
    proc_->signal(SIGINT);
    proc_->wait();
  }

  HeaderList as(const std::string& app) const {
    return {{"host", "127.0.0.1:" + std::to_string(port_)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + secrets_.at(app)}};
  }
  HttpResponse call(std::string_view method, std::string_view target, const std::string& app) const {
    return http_call(port_, method, target, as(app));
  }
  json catalog() const {
    auto r = call("GET", "/engine/v1/catalog", "studio");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
  HttpResponse refresh(const std::string& app = "hub") const {
    return call("POST", "/engine/v1/catalog/refresh", app);
  }
  unsigned short port() const { return port_; }

 private:
  fs::path home_;
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

std::vector<std::string> messages(const fs::path& home) {
  std::vector<std::string> out;
  // Drops everything up to and including each line's first space, leaving only the message.
  for (const auto& line : log_lines(home)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

TEST(CatalogE2e, ACachedCatalogIsUsedAtStartOnlyWhenNewer) {
  Release release;
  struct Case {
    unsigned cached;
    unsigned version;
    const char* source;
    const char* first_family;
  } cases[] = {{2, 2, "remote", "test"}, {1, 1, "embedded", "qwen3.5"}};
  for (const auto& c : cases) {
    TempHome home;
    write_file(home.data_root() / "engine" / "catalog.json", release.cache_text(c.cached));
    Engine engine(release, home.path());
    auto shown = engine.catalog();
    EXPECT_EQ(shown["version"], c.version);
    EXPECT_EQ(shown["status"]["version"], c.version);
    EXPECT_EQ(shown["status"]["source"], c.source);
    EXPECT_EQ(shown["families"][0]["id"], c.first_family);
  }
}

TEST(CatalogE2e, TheHubBringsInANewerCatalogThatOutlivesARestart) {
  Release release;
  TempHome home;
  const auto cache = home.data_root() / "engine" / "catalog.json";
  {
    Engine engine(release, home.path());
    HttpConn stream(engine.port());
    // Subscribed, and hello read, before refreshing, so catalog.changed can't be missed.
    stream.send(request_text("GET", "/engine/v1/events", engine.as("hub")));
    ASSERT_EQ(stream.read_head().status, 200);
    stream.read_until("event: hello");

    release.serve(FakeResponse::text(200, release.file(3)));
    auto r = engine.refresh();
    ASSERT_EQ(r.status, 200) << r.body;
    auto status = json::parse(r.body).at("status");
    EXPECT_EQ(status["version"], 3);
    EXPECT_EQ(status["source"], "remote");
    EXPECT_TRUE(status["checkedAt"].is_number());
    EXPECT_TRUE(status["error"].is_null());
    stream.read_until("event: catalog.changed\n");
    EXPECT_NE(stream.read_until("\n\n").find(R"("data":{"version":3})"), std::string::npos);
    auto lines = messages(home.path());
    // The log announces the new version exactly once, and the cache file is rewritten in the
    // layout of cache_text.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "model catalog: version 3 is now in use"), 1);
    EXPECT_EQ(read_file(cache), release.cache_text(3));
    EXPECT_EQ(engine.catalog()["families"][0]["models"][0]["tag"], "test:m1");
  }
  // After restart the release server answers 404, so version 3 can only come from the cache
  // written above.
  release.serve(FakeResponse::text(404, ""));
  Engine again(release, home.path());
  auto shown = again.catalog();
  EXPECT_EQ(shown["version"], 3);
  EXPECT_EQ(shown["status"]["source"], "remote");
}

TEST(CatalogE2e, FailedRefreshesAnswer502AndAGoodOneClearsTheError) {
  Release release;
  TempHome home;
  Engine engine(release, home.path());
  auto tampered = json::parse(release.file(2));
  // Re-indenting the payload changes its text, so the signature no longer matches.
  tampered["payload"] = json::parse(tampered["payload"].get<std::string>()).dump(2);
  // 17 chunks of 64 KiB, streamed without a stated length.
  FakeResponse oversized = FakeResponse::stream(std::vector<std::string>(17, std::string(64 * 1024, ' ')));
  struct Case {
    const char* what;
    FakeResponse response;
    std::string message;
  } cases[] = {
      {"tampered", FakeResponse::text(200, tampered.dump()),
       "The catalog signature is not valid. The file was not used."},
      {"404", FakeResponse::text(404, ""), "The model catalog answered 404 Not Found."},
      {"oversized", oversized, "The catalog file is too large."},
  };
  std::uint64_t checked = 0;
  for (const auto& c : cases) {
    release.serve(c.response);
    auto r = engine.refresh();
    EXPECT_EQ(r.status, 502) << c.what;
    EXPECT_EQ(json::parse(r.body),
              json({{"error", {{"code", "catalog_check_failed"}, {"message", c.message}}}}))
        << c.what;
    auto status = engine.catalog()["status"];
    EXPECT_EQ(status["error"], c.message) << c.what;
    EXPECT_EQ(status["version"], 1) << c.what;
    // Each failed check still updates checkedAt, which never goes backwards, while version 1 stays
    // in use.
    EXPECT_GE(status["checkedAt"].get<std::uint64_t>(), checked) << c.what;
    checked = status["checkedAt"].get<std::uint64_t>();
  }
  auto log = messages(home.path());
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "model catalog: check failed, keeping version 1: The model catalog answered 404 Not Found."),
      log.end());

  release.serve(FakeResponse::text(200, release.file(2)));
  EXPECT_EQ(engine.refresh().status, 200);
  auto status = engine.catalog()["status"];
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["version"], 2);
}

TEST(CatalogE2e, WithoutAKeyTheBuiltInCatalogStays) {
  Release release;
  TempHome home;
  Engine engine(release, home.path(), false);
  // Studio is refused before the missing key matters; only the hub reaches the 409.
  auto studio = engine.refresh("studio");
  EXPECT_EQ(studio.status, 403);
  EXPECT_EQ(json::parse(studio.body)["error"]["code"], "hub_only");
  auto hub = engine.refresh();
  EXPECT_EQ(hub.status, 409);
  EXPECT_EQ(
      hub.body,
      R"({"error":{"code":"catalog_not_updatable","message":"This Engine build keeps the catalog it came with."}})");
  auto shown = engine.catalog();
  EXPECT_EQ(shown["status"]["updatable"], false);
  EXPECT_TRUE(shown["status"]["checkedAt"].is_null());
  EXPECT_EQ(shown["families"].size(), 4u);
  const std::string line = "model catalog: this build has no catalog key; using the built-in catalog";
  ASSERT_TRUE(eventually([&] { return engine_log(home.path()).find(line) != std::string::npos; }));
  auto log = messages(home.path());
  EXPECT_EQ(std::count(log.begin(), log.end(), line), 1);
  // Without a key the release server is never contacted; the built-in catalog has four families.
  EXPECT_EQ(release.server.request_count(), 0u);
}

}  // namespace
