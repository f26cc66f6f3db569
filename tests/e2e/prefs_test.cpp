// Notification switches and the first-run setup state, black-box: the real binary with a
// fresh HOME, the Hub and the IDE registered.
#include <engine_core/common/time.hpp>
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// The notification defaults: every switch on except whenFocused. A file that does not read whole
// is also answered with these.
const std::string kDefaults =
    R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})";
// The setup state when nothing has been recorded, or after clearing.
const std::string kNotSetUp = R"({"done":false,"path":null,"at":null})";
const std::string kHubOnly = R"({"error":{"code":"hub_only","message":"Only Zorvelle Hub can do this."}})";

// Starts one engine per test, after register-client has written the IDE's client file. hub() calls
// through RunningEngine::call, which the tests treat as the Hub, since its changes succeed where
// the IDE's get 403.
class PrefsE2eTest : public ::testing::Test {
 protected:
  PrefsE2eTest() {
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    ide_secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/ide.json"))
                      .value()
                      .secret;
    engine_ = std::make_unique<RunningEngine>(home_);
  }
  // The engine is stopped before its home is removed.
  ~PrefsE2eTest() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  // This is the IDE caller, and it always labels a body as JSON.
  HttpResponse as_ide(std::string_view method, std::string_view target, std::string_view body = {}) const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(engine_->port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + ide_secret_}};
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return http_call(engine_->port(), method, target, h, body);
  }
  HttpResponse hub(std::string_view method, std::string_view target, std::string_view body = {}) const {
    return engine_->call(method, target, body);
  }

  fs::path home_ = make_temp_dir();
  fs::path engine_dir_ = home_ / ".zorvelle/engine";
  fs::path notifications_ = engine_dir_ / "notifications.json";
  fs::path setup_ = engine_dir_ / "setup.json";
  std::string ide_secret_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(PrefsE2eTest, NotificationSwitchesReadFromTheFileAndOnlyTheHubChangesThem) {
  EXPECT_EQ(as_ide("GET", "/engine/v1/notifications").body, kDefaults);
  write_file(notifications_, R"({"enabled":false})");
  // A file with only some members reads the missing ones as their defaults.
  EXPECT_EQ(
      as_ide("GET", "/engine/v1/notifications").body,
      R"({"enabled":false,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":false})");
  // A truncated file and a file with a repeated member both read as all defaults, not as a partial
  // merge.
  for (const char* broken : {R"({"enabled":false,"questions":)", R"({"enabled":false,"enabled":false})"}) {
    write_file(notifications_, broken);
    EXPECT_EQ(as_ide("GET", "/engine/v1/notifications").body, kDefaults) << broken;
  }

  // Another app: refused after its body is read, the file untouched.
  write_file(notifications_, R"({"enabled":false})");
  auto refused = as_ide("PUT", "/engine/v1/notifications", R"({"whenFocused":true})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);
  auto garbled = as_ide("PUT", "/engine/v1/notifications", "not json");
  EXPECT_EQ(garbled.status, 400);
  // A body that does not parse is answered in plain text, not as a JSON error body.
  EXPECT_FALSE(garbled.body.starts_with("{")) << garbled.body;
  EXPECT_EQ(read_file(notifications_), R"({"enabled":false})");

  // The Hub: members left out take their defaults, not the stored ones.
  EventReader events(*engine_);
  // The PUT replaces the whole set. The file's enabled:false becomes true because the body leaves
  // it out, and the unknown member sound is dropped.
  auto saved = hub("PUT", "/engine/v1/notifications", R"({"whenFocused":true,"sound":"loud"})");
  const std::string all_on =
      R"({"enabled":true,"questions":true,"finished":true,"problems":true,"updates":true,"whenFocused":true})";
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, all_on);
  EXPECT_EQ(events.next_of({"notifications.changed"}).data, json::parse(all_on));
  // The file is written as the response's members in the same order, indented by two spaces.
  EXPECT_EQ(read_file(notifications_), nlohmann::ordered_json::parse(all_on).dump(2));
  EXPECT_EQ(as_ide("GET", "/engine/v1/notifications").body, all_on);
}

TEST_F(PrefsE2eTest, SetupIsMarkedDoneByTheHubWithAKnownPathAndClearedAgain) {
  EXPECT_EQ(as_ide("GET", "/engine/v1/setup").body, kNotSetUp);

  struct Case {
    std::string body;
    json path;
  };
  // Only some path strings are stored. "existing" and "cloud" are kept, while "Local", a different
  // case, and null are stored as null rather than refused. A done member in the body is ignored.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"path":"existing","done":false})", "existing"},
      {R"({"path":"Local"})", nullptr},
      {R"({"path":"cloud"})", "cloud"},
      {R"({"path":null})", nullptr},
  };
  for (const auto& c : cases) {
    // The two timestamps bracket the call, so the stored "at" must have been taken during the
    // request.
    const auto before = engine_core::now_ms();
    auto done = hub("POST", "/engine/v1/setup/done", c.body);
    const auto after = engine_core::now_ms();
    ASSERT_EQ(done.status, 200) << done.body;
    auto state = json::parse(done.body);
    EXPECT_EQ(state["done"], true);
    EXPECT_EQ(state["path"], c.path) << c.body;
    auto at = state["at"].get<std::uint64_t>();
    EXPECT_TRUE(before <= at && at <= after) << at;
    EXPECT_EQ(as_ide("GET", "/engine/v1/setup").body, done.body);
    EXPECT_EQ(read_file(setup_), nlohmann::ordered_json::parse(done.body).dump(2));
  }
  const std::string kept = read_file(setup_);
  // A path that is not a string or null is 422, and the file is left untouched.
  EXPECT_EQ(hub("POST", "/engine/v1/setup/done", R"({"path":5})").status, 422);
  auto refused = as_ide("POST", "/engine/v1/setup/done", R"({"path":"local"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);
  // The IDE cannot clear the setup state either.
  EXPECT_EQ(as_ide("DELETE", "/engine/v1/setup").status, 403);
  EXPECT_EQ(read_file(setup_), kept);

  // Two rounds: clearing when no file exists still answers 200 with the not-set-up state.
  for (int round = 0; round < 2; ++round) {
    auto cleared = hub("DELETE", "/engine/v1/setup");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, kNotSetUp);
    EXPECT_FALSE(fs::exists(setup_));
  }
  // A stored path outside the known set is read back as written; reading does not filter what the
  // POST would have.
  write_file(setup_, R"({"done":true,"path":"weird","at":12})");
  EXPECT_EQ(as_ide("GET", "/engine/v1/setup").body, R"({"done":true,"path":"weird","at":12})");
}

TEST_F(PrefsE2eTest, SavesAtTheSameMomentAllLandWhole) {
  struct Route {
    std::string method, target, body;
    fs::path file;
  };
  const Route routes[] = {
      {"PUT", "/engine/v1/notifications", R"({"enabled":false})", notifications_},
      {"POST", "/engine/v1/setup/done", R"({"path":"api"})", setup_},
  };
  for (const auto& r : routes) {
    // Twelve concurrent identical saves per route. Each must answer 200, and the final file must
    // parse whole with no temporary file left behind.
    std::vector<int> statuses(12);
    std::vector<std::thread> savers;
    for (auto& status : statuses)
      savers.emplace_back([&] { status = hub(r.method, r.target, r.body).status; });
    for (auto& t : savers) t.join();
    EXPECT_EQ(statuses, std::vector<int>(12, 200)) << r.target;
    // With exceptions turned off, a bad parse returns a discarded value instead of throwing.
    EXPECT_FALSE(json::parse(read_file(r.file), nullptr, false).is_discarded()) << r.target;
    EXPECT_FALSE(fs::exists(r.file.string() + ".tmp")) << r.target;
  }
}

// A number the parser cannot hold is a body that does not parse, on every kind of JSON route,
// and changes nothing.
TEST_F(PrefsE2eTest, NumbersOutOfRangeAreBodiesThatDoNotParse) {
  const std::string before = hub("GET", "/engine/v1/notifications").body;
  const struct {
    std::string method, target, body;
  } cases[] = {
      {"PUT", "/engine/v1/notifications", R"({"enabled":1e999})"},
      {"POST", "/engine/v1/setup/done", "[1e400]"},
      {"PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"Gold","x":-1e999})"},
  };
  for (const auto& c : cases) {
    auto r = hub(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    // The number overflow is reported as a plain-text parse failure, on a notifications, a setup
    // and a bots route alike.
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: number overflow parsing '"))
        << c.target << " " << r.body;
  }
  // The notification state is unchanged and no setup file was created.
  EXPECT_EQ(hub("GET", "/engine/v1/notifications").body, before);
  EXPECT_FALSE(fs::exists(setup_));
}

}  // namespace
