// The one-time import of an app's older presets, custom agents and working team.
#include <engine_core/teams/teams.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace teams = engine_core::teams;
using teams::LegacyStore;
using teams::Member;
using test_support::read_file;

// Each test starts with a store opened on a file that does not exist yet in a fresh folder.
class TeamsImportTest : public ::testing::Test {
 protected:
  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "teams.json";
  std::shared_ptr<teams::Teams> store_ = teams::Teams::at(file_);
  ~TeamsImportTest() override { fs::remove_all(dir_); }

  // Parses a legacy body strictly. value() throws on a malformed body, which fails the test rather
  // than importing anything.
  static LegacyStore body(std::string_view json) { return teams::strict::read<LegacyStore>(json).value(); }
  // Defaults to app "ide" with label "IDE"; the label names an imported working team, as in "IDE
  // team".
  teams::Changed<teams::Team> import(std::string_view json, std::string_view app = "ide",
                                    std::string_view label = "IDE") {
    return store_->import_legacy(app, label, body(json));
  }
  // Teams the overview serves, in its order, without the built-in one whose id is "starter".
  std::vector<teams::Team> stored_teams() const {
    std::vector<teams::Team> out;
    static constexpr std::string_view apps[] = {"ide"};
    for (auto& t : store_->overview(apps).teams)
      if (t.team.id != "starter") out.push_back(std::move(t.team));
    return out;
  }
  // The working team as the app sent it: built-in members, as JSON.
  std::string working(std::initializer_list<std::string_view> blueprints,
                      std::string_view changed_prompt = {}) {
    // Builds activeInstances from the default blueprints in the order asked, with instance ids
    // "w_" plus the blueprint id. Ids with no default are skipped, and changed_prompt applies to
    // the tasker only.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto id : blueprints)
      for (const auto& b : store_->defaults().blueprints)
        if (b.id == id) {
          auto m = teams::member_from_blueprint(b, "w_" + b.id);
          if (!changed_prompt.empty() && id == "tasker") m.system_prompt = changed_prompt;
          list.push_back(teams::to_json(m));
        }
    return teams::compact(nlohmann::ordered_json{{"activeInstances", list}});
  }
};

TEST_F(TeamsImportTest, AnEmptyBodyMarksTheAppAndASecondImportChangesNothing) {
  // An empty body still marks the app as imported and returns the starter team.
  auto first = import("{}");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, store_->starter_team());
  auto written = read_file(file_);
  EXPECT_NE(written.find("\"imported\": [\n    \"ide\"\n  ]"), std::string::npos) << written;

  // Once the app is marked, a later import returns the same team, leaves the file byte for byte as
  // it was and adds no team from its preset.
  auto again = import(R"({"presets":[{"name":"Late","instances":[{"blueprintId":"coder","name":"C",
    "systemPrompt":"p","allowedTools":[],"color":"c","icon":"i","agentClass":"Developer"}]}]})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read_file(file_), written);
  EXPECT_TRUE(stored_teams().empty());
}

TEST_F(TeamsImportTest, BlueprintsAreTakenAsReceivedUnlessTheirIdIsRefused) {
  // "mine" already exists as a custom agent named "Old" before the import.
  ASSERT_TRUE(store_->save_agent({"mine", "Old", "p", {}, "c", "i", "k", std::nullopt}));
  std::string long_name(70, 'n'), long_prompt(30000, 'p');
  auto got = import(R"({"blueprints":[
    {"id":"coder","name":"X","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":""},
    {"id":"a b","name":"X","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":""},
    {"id":"mine","name":"New","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":""},
    {"id":"big","name":")" +
                    long_name + R"(","systemPrompt":")" + long_prompt +
                    R"(","allowedTools":[" z","a"],"color":" c ","icon":"","agentClass":""}]})");
  ASSERT_TRUE(got) << got.error().message;
  static constexpr std::string_view apps[] = {"ide"};
  auto agents = store_->overview(apps).agents;
  // Eight built-ins plus "mine" and "big" make ten. "coder" clashes with a built-in id and "a b"
  // holds a space, so both are refused. The existing "mine" keeps its name "Old".
  ASSERT_EQ(agents.size(), 10u);
  EXPECT_EQ(agents[8].agent.name, "Old");
  // The long name, the long prompt, and tools and color with spaces are all kept exactly as
  // received.
  EXPECT_EQ(agents[9].agent.name, long_name);
  EXPECT_EQ(agents[9].agent.system_prompt, long_prompt);
  EXPECT_EQ(agents[9].agent.allowed_tools, (std::vector<std::string>{" z", "a"}));
}

TEST_F(TeamsImportTest, PresetsBecomeTeamsWhenTheirInstancesRead) {
  const std::string coder = R"("blueprintId":"coder","name":"C","systemPrompt":"p","allowedTools":[],
    "color":"c","icon":"i","agentClass":"Developer")";
  // "Junk" has no instance that reads, so it makes no team. "Short" has an array instance one
  // field short, so it makes none either.
  auto got = import(R"({"presets":[
    {"name":"Junk","instances":[1,"two",{"name":"no blueprint"}]},
    {"name":"  Solo ","instances":[{)" +
                    coder + R"(}, {"instanceId":7,)" + coder + R"(}]},
    {"name":"   ","instances":[["p1","coder","C","p",[],"c","i","Developer"]]},
    {"name":"Short","instances":[["p1","coder","C","p",[],"c","i"]]}]})");
  ASSERT_TRUE(got) << got.error().message;
  auto stored = stored_teams();
  ASSERT_EQ(stored.size(), 2u);
  std::regex team_id("team_[0-9a-f]{10}");
  EXPECT_TRUE(std::regex_match(stored[0].id, team_id)) << stored[0].id;
  // The surrounding spaces are trimmed from the preset name.
  EXPECT_EQ(stored[0].name, "Solo");
  ASSERT_EQ(stored[0].members.size(), 2u);
  // The first member is on the orchestrator blueprint although neither instance named it. The
  // second gets a generated inst_ id because its instance carried none.
  EXPECT_EQ(stored[0].members[0].blueprint_id, "orchestrator");
  EXPECT_TRUE(std::regex_match(stored[0].members[1].instance_id, std::regex("inst_[0-9a-f]{10}")));
  // An all-blank preset name becomes "Saved team", and its eight-field array instance keeps its
  // own id "p1".
  EXPECT_EQ(stored[1].name, "Saved team");
  EXPECT_EQ(stored[1].members.at(1).instance_id, "p1");
  EXPECT_EQ(*got, store_->starter_team());  // no working team: the app keeps the starter
}

TEST_F(TeamsImportTest, OnlyAWorkingTeamUnlikeTheStarterIsSavedAndAssigned) {
  // The starter four, or the starter without its orchestrator, counts as the starter. Changing the
  // order or a prompt makes a new team, which is saved and assigned to the app.
  struct Case {
    std::string what;
    std::string body;
    bool makes_team;
  } cases[] = {
      {"the starter four", working({"orchestrator", "business_analyst", "tasker", "coder"}), false},
      {"the starter without its supervisor", working({"business_analyst", "tasker", "coder"}), false},
      {"coder before tasker", working({"orchestrator", "business_analyst", "coder", "tasker"}), true},
      {"other instructions", working({"orchestrator", "business_analyst", "tasker", "coder"}, "Plan."), true},
  };
  for (const auto& c : cases) {
    // Each case needs an unmarked app, so the folder and the store are replaced.
    fs::remove_all(dir_);
    store_ = teams::Teams::at(file_);
    auto got = import(c.body);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(stored_teams().size(), c.makes_team ? 1u : 0u) << c.what;
    EXPECT_EQ(got->name, c.makes_team ? "IDE team" : "Starter team") << c.what;
    static constexpr std::string_view apps[] = {"ide"};
    EXPECT_EQ(store_->overview(apps).assignments.contains("ide"), c.makes_team) << c.what;
  }

  fs::remove_all(dir_);
  store_ = teams::Teams::at(file_);
  // The label, not a fixed word, names the team: "my-app team".
  auto other = import(working({"coder"}), "my-app", "my-app");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "my-app team");
}

TEST_F(TeamsImportTest, AWorkingTeamThatFailsTheRulesCountsAsTheStarter) {
  std::string many = R"({"activeInstances":[)";
  // Twenty-six instances all sharing the id "x" fail the team rules. The import still succeeds,
  // keeping the starter and saving nothing.
  for (int i = 0; i < 26; ++i)
    many +=
        std::string(i ? "," : "") + R"({"instanceId":"x","blueprintId":"coder","name":"C","systemPrompt":"p",
      "allowedTools":[],"color":"c","icon":"i","agentClass":"Developer"})";
  auto got = import(many + "]}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(stored_teams().empty());
}

TEST_F(TeamsImportTest, AFullStoreEndsTheImportUnmarkedSoTheNextOneTriesAgain) {
  teams::Stored full;
  // One hundred stored teams reach the limit. members[3] is the starter's last member, the coder.
  for (int i = 0; i < 100; ++i)
    full.teams.push_back({"t" + std::to_string(i), "T", {store_->starter_team().members[3]}, 1});
  ASSERT_EQ(teams::write_teams_file(file_, full), std::nullopt);
  store_ = teams::Teams::at(file_);
  auto body = working({"coder"});
  body.insert(body.size() - 1, R"(,"presets":[{"name":"P","instances":[)" +
                                   teams::compact(teams::to_json(store_->starter_team().members[3])) + "]}]");
  auto failed = import(body);
  // The working team needs a hundredth-and-first slot, so the import fails with the limit message
  // and the app stays unmarked, with no "ide" in the file.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "You can keep up to 100 teams.");
  EXPECT_EQ(stored_teams().size(), 100u);
  EXPECT_EQ(read_file(file_).find("\"ide\""), std::string::npos);

  // Room for two: the retry takes the preset over as well as the working team.
  ASSERT_TRUE(store_->delete_team("t0"));
  ASSERT_TRUE(store_->delete_team("t1"));
  // With two slots freed, the retry adds both the preset and the working team, bringing the count
  // back to one hundred.
  auto retried = import(body);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->name, "IDE team");
  EXPECT_EQ(stored_teams().size(), 100u);
}

TEST_F(TeamsImportTest, AFailedWriteLeavesTheStoreAsBeforeSoTheRetryAddsEverythingOnce) {
  auto body = working({"coder"});
  body.insert(
      body.size() - 1,
      std::string(R"(,"blueprints":[{"id":"mine","name":"Mine","systemPrompt":"p","allowedTools":[],)") +
          R"("color":"c","icon":"i","agentClass":"Developer"}],"presets":[{"name":"My preset",)" +
          R"("instances":[)" + teams::compact(teams::to_json(store_->starter_team().members[3])) + "]}]");
  // Nothing can be renamed over a folder that holds something.
  fs::create_directories(file_ / "in-the-way");
  // The final rename onto the file path fails. The in-memory store keeps no part of the import: no
  // new agent, no teams and no assignment.
  auto failed = import(body);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Could not save teams: ")) << failed.error().message;
  std::string_view apps[] = {"ide"};
  auto after = store_->overview(apps);
  EXPECT_EQ(after.agents.size(), 8u);
  EXPECT_TRUE(stored_teams().empty());
  EXPECT_TRUE(after.assignments.empty());

  fs::remove_all(file_);
  // The retry adds the blueprint, the preset and the working team exactly once. It lists the
  // preset before the working team and marks only "ide".
  auto retried = import(body);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->name, "IDE team");
  auto teams_now = stored_teams();
  ASSERT_EQ(teams_now.size(), 2u);
  EXPECT_EQ(teams_now[0].name, "My preset");
  EXPECT_EQ(store_->overview(apps).agents.size(), 9u);
  auto on_disk = teams::strict::read<teams::Stored>(read_file(file_));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->teams.size(), 2u);
  EXPECT_EQ(on_disk->imported, (std::set<std::string>{"ide"}));
}

TEST_F(TeamsImportTest, OverlappingImportsForOneAppTakeThePresetsOverOnce) {
  const std::string body = R"({"presets":[{"name":"P","instances":[{"blueprintId":"coder","name":"C",
    "systemPrompt":"p","allowedTools":[],"color":"c","icon":"i","agentClass":"Developer"}]}]})";
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(store_->import_legacy("ide", "IDE", this->body(body))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored_teams().size(), 1u);
}

}  // namespace
