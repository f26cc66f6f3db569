// The teams routes black-box: the real binary with a fresh HOME.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

class TeamsE2eTest : public ::testing::Test {
 protected:
  ~TeamsE2eTest() override { fs::remove_all(home_); }
  fs::path home_ = make_temp_dir();
  fs::path file_ = home_ / ".zorvelle" / "teams.json";
};

TEST_F(TeamsE2eTest, AFreshEngineServesTheBuiltInsAndWritesTheFileAtTheFirstChange) {
  RunningEngine engine(home_);
  EventReader events(engine);
  auto r = engine.call("GET", "/engine/v1/teams");
  ASSERT_EQ(r.status, 200);
  auto o = json::parse(r.body);
  ASSERT_EQ(o["agents"].size(), 8u);
  EXPECT_EQ(o["agents"][0]["id"], "orchestrator");
  EXPECT_EQ(o["agents"][7]["id"], "reviewer");
  for (const auto& a : o["agents"]) EXPECT_EQ(a["builtIn"], true);
  ASSERT_EQ(o["teams"].size(), 1u);
  EXPECT_EQ(o["teams"][0]["id"], "starter");
  EXPECT_EQ(o["teams"][0]["builtIn"], true);
  EXPECT_EQ(o["teams"][0]["modified"], false);
  EXPECT_EQ(o["teams"][0]["usedBy"], (json{"cli", "cloud", "ide"}));
  EXPECT_EQ(o["assignments"], json::object());
  EXPECT_EQ(o["starterId"], "starter");
  EXPECT_FALSE(fs::exists(file_));

  auto saved = engine.call("PUT", "/engine/v1/agents/scout",
                           R"({"id":"scout","name":" Scout ","systemPrompt":"Look around.",)"
                           R"("allowedTools":["read_file","list_dir"],"color":"#fff","icon":"Eye",)"
                           R"("agentClass":"Scout","enableSmallTalk":false})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto changed = events.next_of({"teams.changed"});
  EXPECT_EQ(changed.data, (json{{"assignments", json::object()}}));
  EXPECT_EQ(read_file(file_), R"({
  "format": 1,
  "customAgents": [
    {
      "id": "scout",
      "name": "Scout",
      "systemPrompt": "Look around.",
      "allowedTools": [
        "list_dir",
        "read_file"
      ],
      "color": "#fff",
      "icon": "Eye",
      "agentClass": "Scout",
      "enableSmallTalk": false
    }
  ],
  "teams": [],
  "assignments": {},
  "imported": []
})");
}

TEST_F(TeamsE2eTest, AnUnreadableFileIsKeptAsideWhenTheFirstChangeReplacesIt) {
  // A file that does not parse, and one that cannot be read at all (a folder in its place
  // fails the read as a file without permission would, also for root).
  const std::string broken = R"({"customAgents":[],"teams":[],})";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"parse error", [&] { write_file(file_, broken); }},
      {"read error", [&] { write_file(file_ / "agents", broken); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(file_);
    fs::remove_all(file_.string() + ".bad");
    make();
    RunningEngine engine(home_);
    auto o = json::parse(engine.call("GET", "/engine/v1/teams").body);
    EXPECT_EQ(o["agents"].size(), 8u);
    EXPECT_FALSE(fs::exists(file_.string() + ".bad"));

    auto assigned = engine.call("POST", "/engine/v1/teams/assign", R"({"teamId":"starter"})");
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    const fs::path aside = file_.string() + ".bad";
    EXPECT_EQ(read_file(fs::is_directory(aside) ? aside / "agents" : aside), broken);
    EXPECT_NE(read_file(file_).find("\"format\": 1"), std::string::npos);
  }
}

TEST_F(TeamsE2eTest, AFileWithoutReadPermissionIsKeptAsideNotOverwritten) {
  // Root reads any file whatever its mode: as root, the engine runs as another user, in a
  // data folder of that user's, beside a teams.json of root's that only root may read.
  const auto user = unprivileged_user();
  fs::create_directories(file_.parent_path());
  if (user)
    for (const auto& dir : {home_, file_.parent_path()})
      ASSERT_EQ(::chown(dir.c_str(), user->uid, user->gid), 0) << dir;
  const std::string original = R"({"format":1,"customAgents":[],"teams":[],"assignments":{"ide":"x"}})";
  write_file(file_, original);
  fs::permissions(file_, fs::perms::none);

  RunningEngine engine(home_, {}, {"--stay"}, user);
  auto o = json::parse(engine.call("GET", "/engine/v1/teams").body);
  EXPECT_EQ(o["assignments"], json::object());  // nothing of the file was read
  auto assigned = engine.call("POST", "/engine/v1/teams/assign", R"({"teamId":"starter"})");
  ASSERT_EQ(assigned.status, 200) << assigned.body;

  const fs::path aside = file_.string() + ".bad";
  ASSERT_TRUE(fs::exists(aside));
  fs::permissions(aside, fs::perms::owner_read);
  EXPECT_EQ(read_file(aside), original);
  EXPECT_NE(read_file(file_).find("\"format\": 1"), std::string::npos);
  struct stat written {};
  ASSERT_EQ(::stat(file_.c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, user ? user->uid : ::geteuid());
}

TEST_F(TeamsE2eTest, AChangeThatCannotBeSavedAnswers500AndIsNotServed) {
  RunningEngine engine(home_);
  const std::string before = engine.call("GET", "/engine/v1/teams").body;
  fs::create_directories(file_.string() + ".tmp");  // the write cannot make its file
  auto failed = engine.call("PUT", "/engine/v1/agents/scout",
                            R"({"id":"scout","name":"Scout","systemPrompt":"p","allowedTools":[],)"
                            R"("color":"c","icon":"i","agentClass":"Scout"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  auto error = json::parse(failed.body)["error"];
  EXPECT_EQ(error["code"], "invalid_team");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not save teams: ")) << error;
  EXPECT_EQ(engine.call("GET", "/engine/v1/teams").body, before);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(TeamsE2eTest, AnImportThatCannotBeSavedChangesNothingSoTheRetryAddsThePresetsOnce) {
  RunningEngine engine(home_);
  const std::string body =
      R"({"presets":[{"name":"My preset","instances":[{"blueprintId":"coder","name":"C","systemPrompt":"p",)"
      R"("allowedTools":[],"color":"c","icon":"i","agentClass":"Developer"}]}]})";
  auto presets = [&] {
    int n = 0;
    auto overview = json::parse(engine.call("GET", "/engine/v1/teams").body);
    for (const auto& t : overview["teams"]) n += t["name"] == "My preset";
    return n;
  };
  ASSERT_EQ(presets(), 0);                       // the store has read the missing file by now
  fs::create_directories(file_ / "in-the-way");  // nothing can be renamed over it
  auto failed = engine.call("POST", "/engine/v1/teams/import", body);
  EXPECT_NE(failed.status, 200) << failed.body;
  EXPECT_EQ(presets(), 0);

  fs::remove_all(file_);
  auto retried = engine.call("POST", "/engine/v1/teams/import", body);
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(presets(), 1);
  EXPECT_EQ(engine.call("POST", "/engine/v1/teams/import", body).status, 200);
  EXPECT_EQ(presets(), 1);
}

}  // namespace
