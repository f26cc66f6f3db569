// Agents, teams, assignments and the overview: the rules each operation keeps.
#include <engine_core/teams/teams.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace teams = engine_core::teams;
using teams::Blueprint;
using teams::Member;
using teams::Team;
using test_support::read_file;
using test_support::write_file;

// The single message that save_agent returns for every id it rejects, whether the id is malformed
// or belongs to a built-in such as "coder", so tests compare against it byte for byte.
const std::string kInvalidAgent = "Invalid agent id. Built-in agents cannot be changed; add a copy instead.";

// Concatenates s n times, so n of 0 gives an empty string; tests use it to build values exactly at
// a byte or character limit and one past it.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// True only for a generated id: the prefix, an underscore, then exactly ten lowercase hex digits.
// regex_match must match the whole string, so "inst_0123456789" passes while an eleventh digit or
// uppercase hex fails.
bool is_new_id(std::string_view id, std::string_view prefix) {
  return std::regex_match(std::string(id), std::regex(std::string(prefix) + "_[0-9a-f]{10}"));
}

// Reduces members to their blueprint ids in order, so one comparison checks both which agents a
// team has and their order.
std::vector<std::string> ids(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.blueprint_id);
  return out;
}

// Each test gets a fresh temporary folder and a store opened on a teams.json there that does not
// exist yet; the destructor removes the folder. Members initialise in declaration order, so file_
// must stay after dir_ and store_ after file_.
class TeamsRulesTest : public ::testing::Test {
 protected:
  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "teams.json";
  std::shared_ptr<teams::Teams> store_ = teams::Teams::at(file_);
  ~TeamsRulesTest() override { fs::remove_all(dir_); }

  // A custom blueprint that passes every check except possibly its id: name "Ada", one tool and
  // the last field (enable_small_talk, per the later tests) left empty.
  static Blueprint agent(std::string id) {
    return {std::move(id), "Ada", "p", {"t"}, "c", "i", "k", std::nullopt};
  }
  // Finds a built-in blueprint in the store's defaults and throws if it is absent, so a renamed
  // built-in fails the test instead of returning a dangling reference.
  const Blueprint& builtin(std::string_view id) const {
    for (const auto& b : store_->defaults().blueprints)
      if (b.id == id) return b;
    throw std::runtime_error("no built-in " + std::string(id));
  }
  // A member copied from a built-in blueprint; calls that omit the instance all get "m1", so
  // repeated calls give duplicate instance ids.
  Member member(std::string_view blueprint, std::string instance = "m1") const {
    return teams::member_from_blueprint(builtin(blueprint), std::move(instance));
  }
  // The three apps are passed out of byte order, which lets tests show that used_by lists come
  // back sorted ("cli", "cloud", "ide").
  teams::Overview overview() const {
    static constexpr std::string_view apps[] = {"ide", "cli", "cloud"};
    return store_->overview(apps);
  }
  // Builds a whole new overview on every call, so it always reflects what the store holds at that
  // moment.
  teams::TeamView view(std::string_view id) const {
    for (auto& t : overview().teams)
      if (t.team.id == id) return t;
    throw std::runtime_error("no team " + std::string(id));
  }
  // A store read from a file of `agents` custom agents and `count` teams.
  void load_with(std::size_t agents, std::size_t count) {
    // Builds stored data directly: custom agents a0, a1, ... and teams t0, t1, ..., each team
    // holding one coder and an updated_at of 1, which lets tests reach the 200-agent and 100-team
    // limits without saving one by one.
    teams::Stored s;
    for (std::size_t i = 0; i < agents; ++i) s.custom_agents.push_back(agent("a" + std::to_string(i)));
    for (std::size_t i = 0; i < count; ++i)
      s.teams.push_back({"t" + std::to_string(i), "T", {member("coder")}, 1});
    // write_teams_file returns nullopt on success; an ASSERT inside this void helper returns only
    // from the helper, so the calling test still runs after a failed write.
    ASSERT_EQ(teams::write_teams_file(file_, s), std::nullopt);
    // Reopens the store so that it reads the file just written rather than keeping what it already
    // held.
    store_ = teams::Teams::at(file_);
  }
};

TEST_F(TeamsRulesTest, BuiltInAgentsAndTheStarterTeamCarryTheirInstructionsWordForWord) {
  const std::pair<std::string_view, std::string_view> prompts[] = {
      {"orchestrator",
       "You are the team supervisor and software architect. Understand the user goal, inspect relevant context, "
       "and delegate bounded tasks only to members of the active Agent Team. Use their actual capabilities. "
       "Identify missing capabilities honestly. Track dependencies and report completion only after "
       "implementation and verification evidence is available."},
      {"business_analyst",
       "You are a business analyst and software architect. Read existing requirements and code before defining "
       "scope, constraints, acceptance criteria, and architecture. Reuse existing specifications. Create or "
       "update specification documents only when the task requires them. Hand off only to an available member "
       "of the active team."},
      {"tasker",
       "You are the task planner. Turn the approved requirements into small, actionable tasks with acceptance "
       "criteria and necessary dependencies. Use Markdown checkboxes for task lists. Preserve the project domain "
       "and stack, avoid template tasks, and use only tools and team members available in the current execution "
       "mode."},
      {"coder",
       "You are a senior software developer. Read relevant files, implement focused changes through the provided "
       "file tools, preserve unrelated work, and verify changed behavior. Follow existing project conventions. "
       "Report actual changes, verification results, and unresolved blockers. Delegate only within the active "
       "team."},
      {"ui_expert",
       "You are a UI and UX engineer. Inspect the existing interface and design conventions. Implement "
       "accessible, responsive interfaces appropriate to the product, with consistent typography, spacing, and "
       "interactions. Avoid imposing a generic visual template. Use the provided file tools, verify changes, and "
       "coordinate only with the active team."},
      {"devops",
       "You are a DevOps engineer. Inspect project scripts and dependencies before installing, building, "
       "testing, or configuring services. Use the exact shell documented by the execution environment. Run one "
       "command per tool call with explicit cwd; never chain with && or ||. Inspect failures before changing the "
       "approach, and never repeat an unchanged failed command. Report observed results."},
      {"qa_tester",
       "You are a QA engineer. Select checks that validate the actual changed behavior and project requirements. "
       "Use the existing test tools and documented shell, one command per call. Distinguish failing tests from "
       "environment errors and provide reproducible findings to an available team member. Never claim a check "
       "passed unless its result confirms success."},
      {"reviewer",
       "You are a code reviewer. Inspect changes and surrounding code for correctness, security, regressions, and "
       "maintainability. Prioritize concrete findings with file references and reproduction details. Respect the "
       "read-only role and report findings to the active team. Distinguish verified issues from uncertainty."},
  };
  const auto& blueprints = store_->defaults().blueprints;
  // Asserted before the loop so a shorter or longer list stops the test before prompts is indexed
  // past its end; the loop also checks that defaults list the built-ins in this exact order.
  ASSERT_EQ(blueprints.size(), std::size(prompts));
  for (std::size_t i = 0; i < blueprints.size(); ++i) {
    EXPECT_EQ(blueprints[i].id, prompts[i].first);
    EXPECT_EQ(blueprints[i].system_prompt, prompts[i].second) << prompts[i].first;
  }
  // Every starter member carries its blueprint's prompt unchanged, and the starter's four members
  // come in supervisor-first order.
  for (const auto& m : store_->starter_team().members)
    EXPECT_EQ(m.system_prompt, builtin(m.blueprint_id).system_prompt) << m.blueprint_id;
  EXPECT_EQ(ids(store_->starter_team().members),
            (std::vector<std::string>{"orchestrator", "business_analyst", "tasker", "coder"}));
}

TEST_F(TeamsRulesTest, AgentIdsAreCheckedBeforeAnythingElse) {
  // ok means the id itself is acceptable; every case still fails, but on a different check.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{repeat("a", 64), true}, {"Ab-9_", true}, {repeat("a", 65), false}, {"", false},
               {"a b", false},          {"a.b", false},  {"\xC3\xA9", false},      {"coder", false},
               {"Coder", true}};
  // The cases pin the id rule: up to 64 characters of letters, digits, hyphen and underscore.
  // Empty, space, dot and non-ASCII ids are rejected. "coder" is refused as a built-in while
  // "Coder" passes, so the built-in check is case-sensitive.
  for (const auto& c : cases) {
    auto a = agent(c.id);
    a.name.assign(1, ' ');  // a later check, never reached for a bad id
    auto got = store_->save_agent(a);
    ASSERT_FALSE(got) << c.id;
    // A good id reaches the blank-name check and gets its message, while a bad id stops at
    // kInvalidAgent; this is how the test shows that the id is checked first.
    EXPECT_EQ(got.error().message, c.ok ? "Give the agent a name." : kInvalidAgent) << c.id;
  }
}

// Only the name and the tool list are normalised; color, icon and agent class keep their spaces,
// and an explicit false for small talk is kept.
TEST_F(TeamsRulesTest, SavedAgentsAreNormalisedWhereTheRulesSayAndKeptAsGivenElsewhere) {
  Blueprint a{"scout", "  Scout  ",     "p",  {" read_file", "edit_file", "read_file ", "", " "}, " #fff ",
              " Eye ", " Scout class ", false};
  auto saved = store_->save_agent(a);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->name, "Scout");
  // The tools " read_file", "edit_file", "read_file ", "" and " " are trimmed to "read_file",
  // "edit_file", "read_file", "" and "". Blanks are dropped, duplicates merged and the rest
  // sorted, giving {"edit_file", "read_file"}.
  EXPECT_EQ(saved->allowed_tools, (std::vector<std::string>{"edit_file", "read_file"}));
  EXPECT_EQ(saved->color, " #fff ");
  EXPECT_EQ(saved->icon, " Eye ");
  EXPECT_EQ(saved->agent_class, " Scout class ");
  EXPECT_EQ(saved->enable_small_talk, false);

  // The ideographic space and tab are trimmed, leaving 61 two-byte characters; the cut keeps 60
  // characters (120 bytes), so names are cut by character, never mid-sequence. A 65-byte tool name
  // is cut to 64.
  a.name = "\u3000" + repeat("\xC3\xA9", 61) + "\t";
  a.allowed_tools = {repeat("x", 65)};
  saved = store_->save_agent(a);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, repeat("\xC3\xA9", 60));
  EXPECT_EQ(saved->allowed_tools, (std::vector<std::string>{repeat("x", 64)}));
  EXPECT_EQ(overview().agents.size(), 9u);  // replaced in place

  // Every character here is white space, including the no-break space, so the name counts as
  // blank.
  a.name = " \t\u00A0";
  EXPECT_EQ(store_->save_agent(a).error().message, "Give the agent a name.");
  a.name = "Ada";
  // The name is restored first, since a blank name would fail before the length check. The prompt
  // limit counts bytes: 20000 one-byte characters pass, while 10001 two-byte characters, only
  // 10001 characters but 20001 bytes, fail.
  a.system_prompt = repeat("a", 20000);
  EXPECT_TRUE(store_->save_agent(a));
  a.system_prompt = repeat("\xC3\xA9", 10000) + "a";  // 20001 bytes, 10001 characters
  EXPECT_EQ(store_->save_agent(a).error().message, "The instructions are too long.");
}

// With 200 custom agents loaded, re-saving the existing "a7" replaces it and passes, while a new
// id is refused; the overview still lists 200 custom agents plus 8 built-ins.
TEST_F(TeamsRulesTest, TheAgentLimitStopsOnlyNewAgents) {
  load_with(200, 0);
  EXPECT_TRUE(store_->save_agent(agent("a7")));
  EXPECT_EQ(store_->save_agent(agent("new")).error().message, "You can keep up to 200 agents.");
  EXPECT_EQ(overview().agents.size(), 208u);
}

// The team keeps a member whose blueprint "a1" is then deleted; the team compares equal to what
// save_team returned, so deleting an agent never rewrites the teams that use it.
TEST_F(TeamsRulesTest, DeletingAgentsLeavesTeamsAlone) {
  ASSERT_TRUE(store_->save_agent(agent("a1")));
  auto m = teams::member_from_blueprint(agent("a1"), "m1");
  auto team = store_->save_team("t1", "T", {m});
  ASSERT_TRUE(team);
  EXPECT_EQ(store_->delete_agent("coder").error().message, "Built-in agents cannot be removed.");
  EXPECT_EQ(store_->delete_agent("nobody").error().message, "This agent does not exist.");
  ASSERT_TRUE(store_->delete_agent("a1"));
  EXPECT_EQ(overview().agents.size(), 8u);
  EXPECT_EQ(view("t1").team, *team);
}

// Without a member whose class is Supervisor, an orchestrator copy with a generated "supervisor_"
// id is placed first, unmodified and with the blueprint's tools.
TEST_F(TeamsRulesTest, ASupervisorLeadsEveryTeam) {
  auto none = store_->validate_members({member("coder"), member("tasker", "m2")}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(ids(*none), (std::vector<std::string>{"orchestrator", "coder", "tasker"}));
  EXPECT_TRUE(is_new_id(none->front().instance_id, "supervisor")) << none->front().instance_id;
  EXPECT_FALSE(none->front().is_modified);
  EXPECT_EQ(none->front().allowed_tools, builtin("orchestrator").allowed_tools);  // as the blueprint has them

  // Turns a coder into a supervisor only by setting its agent class, so the supervisor is
  // recognised by class, not by blueprint.
  auto boss = [&](std::string agent_class, std::string instance) {
    auto m = member("coder", std::move(instance));
    m.agent_class = std::move(agent_class);
    return m;
  };
  // With three supervisors, the first (s1) moves to the front, s2 and s3 are dropped and the
  // tasker follows, giving [s1, t].
  auto three = store_->validate_members(
      {member("tasker", "t"), boss("Supervisor", "s1"), boss("Supervisor", "s2"), boss("Supervisor", "s3")},
      {});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 2u);
  EXPECT_EQ((*three)[0].instance_id, "s1");
  EXPECT_EQ((*three)[1].instance_id, "t");

  // The class is trimmed before the test, so " Supervisor " counts and is stored as "Supervisor".
  auto spaced = store_->validate_members({member("tasker", "t"), boss(" Supervisor ", "s")}, {});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->front().instance_id, "s");
  EXPECT_EQ(spaced->front().agent_class, "Supervisor");
  // Lowercase "supervisor" does not count, so an orchestrator is still prepended and the team has
  // two members.
  auto lower = store_->validate_members({boss("supervisor", "s")}, {});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->size(), 2u);
  EXPECT_EQ(lower->front().blueprint_id, "orchestrator");
}

// An empty list fails on count alone.
TEST_F(TeamsRulesTest, MembersAreCheckedAndNormalisedOneByOne) {
  EXPECT_EQ(store_->validate_members({}, {}).error(), "A team needs at least one agent.");
  // 26 members break the 25 limit; the blank name at index 0 would fail too, but the count message
  // wins, so the count is checked before any member.
  std::vector<Member> many(26, member("coder"));
  many[0].name = "";  // never looked at: the count comes first
  EXPECT_EQ(store_->validate_members(many, {}).error(), "A team can have at most 25 agents.");
  many.pop_back();
  many[0].name = "Coder";
  auto full = store_->validate_members(many, {});
  ASSERT_TRUE(full);
  // 25 members are allowed, and the prepended supervisor makes 26, so the limit applies to what
  // the caller sent.
  EXPECT_EQ(full->size(), 26u);

  auto m = member("coder");
  m.name = " \t ";
  // A blank name fails the whole team. The next error shows " Bob " trimmed to "Bob" before the
  // too-long message is built; 20001 one-byte characters are one over the limit.
  EXPECT_EQ(store_->validate_members({m}, {}).error(), "Every agent needs a name.");
  m.name = " Bob ";
  m.system_prompt = repeat("b", 20001);
  EXPECT_EQ(store_->validate_members({m}, {}).error(), "Bob's instructions are too long.");

  // The class is trimmed then cut to 40 characters, the color cut to 16 and the 41 multi-byte icon
  // characters cut to 40 characters. Results are read at index 1 because index 0 is the prepended
  // supervisor.
  auto cut = member("coder", "a1");
  cut.agent_class = " " + repeat("c", 41);
  cut.color = repeat("#", 17);
  cut.icon = repeat("\xE2\x98\x85", 41);
  auto dup = member("tasker", "a1");
  auto spaced = member("tasker", "a 1");
  auto empty = member("tasker", "");
  // The first "a1" keeps its id. The duplicate "a1", "a 1" with its space and the empty id each
  // get a new "inst_" id.
  auto got = store_->validate_members({cut, dup, spaced, empty}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].agent_class, repeat("c", 40));
  EXPECT_EQ((*got)[1].color, repeat("#", 16));
  EXPECT_EQ((*got)[1].icon, repeat("\xE2\x98\x85", 40));
  EXPECT_EQ((*got)[1].instance_id, "a1");
  for (std::size_t i : {2u, 3u, 4u})
    EXPECT_TRUE(is_new_id((*got)[i].instance_id, "inst")) << (*got)[i].instance_id;
}

// is_modified is recomputed from the blueprint, so the true set on the reordered member is ignored
// and tool order alone is not a change.
TEST_F(TeamsRulesTest, IsModifiedComparesWithTheBlueprintWhateverTheAppSaid) {
  auto reordered = member("coder", "r");
  std::reverse(reordered.allowed_tools.begin(), reordered.allowed_tools.end());
  reordered.is_modified = true;
  auto chatty = member("coder", "c");
  chatty.enable_small_talk = false;
  auto renamed = member("coder", "n");
  renamed.name = "Coder 2";
  auto orphan = member("coder", "o");
  // A blueprint id that matches nothing counts as modified.
  orphan.blueprint_id = "nobody";
  Blueprint own = agent("own");
  auto custom = teams::member_from_blueprint(own, "x");
  // The second argument supplies custom blueprints, so a member copied unchanged from "own" is
  // unmodified.
  auto got = store_->validate_members({reordered, chatty, renamed, orphan, custom}, {own});
  ASSERT_TRUE(got);
  std::vector<bool> modified;
  // Starts at 1 to skip the prepended supervisor, which leaves five flags for the five members
  // sent.
  for (std::size_t i = 1; i < got->size(); ++i) modified.push_back((*got)[i].is_modified);
  EXPECT_EQ(modified, (std::vector<bool>{false, false, true, true, false}));
}

// A bad id and a blank name fail before anything is written, so no file appears.
TEST_F(TeamsRulesTest, TeamsAreCheckedSavedInPlaceAndLimited) {
  EXPECT_EQ(store_->save_team("a.b", "T", {member("coder")}).error().message, "Invalid team id.");
  EXPECT_EQ(store_->save_team("t1", " \n", {member("coder")}).error().message, "Give the team a name.");
  EXPECT_FALSE(fs::exists(file_));

  // At 100 stored teams a new id is refused, but replacing "t5" passes; its name is trimmed and
  // updated_at moves past the stored 1.
  load_with(0, 100);
  EXPECT_EQ(store_->save_team("new", "T", {member("coder")}).error().message, "You can keep up to 100 teams.");
  auto replaced = store_->save_team("t5", "  Five ", {member("tasker")});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->name, "Five");
  EXPECT_GT(replaced->updated_at, 1u);
  auto o = overview();
  EXPECT_EQ(o.teams[0].team.id, "starter");
  // The unstored default starter comes first in the overview and t0..t99 follow at 1..100, so t5
  // at index 6 shows the replacement kept its place.
  EXPECT_EQ(o.teams[6].team, *replaced);
}

// The starter's instance ids are fixed ("supervisor_starter" and "inst_" plus the blueprint id),
// not generated, so two copies of it compare equal.
TEST_F(TeamsRulesTest, TheStarterTeamComesFromTheDefaultsUntilOneIsSaved) {
  Team fresh = store_->starter_team();
  EXPECT_EQ(fresh.name, "Starter team");
  std::vector<std::string> instances;
  for (const auto& m : fresh.members) instances.push_back(m.instance_id);
  EXPECT_EQ(instances, (std::vector<std::string>{"supervisor_starter", "inst_business_analyst", "inst_tasker",
                                                 "inst_coder"}));

  // With no stored teams: one team, the starter, used by the listed apps in byte order.
  auto o = overview();
  ASSERT_EQ(o.teams.size(), 1u);
  EXPECT_TRUE(o.teams[0].built_in);
  EXPECT_FALSE(o.teams[0].modified);
  // With no assignments, every listed app uses the starter, and the view is built-in and
  // unmodified.
  EXPECT_EQ(o.teams[0].used_by, (std::vector<std::string>{"cli", "cloud", "ide"}));

  // Saved with the default members, it still counts as changed: saving sorts the tools.
  ASSERT_TRUE(store_->save_team("t1", "First", {member("coder")}));
  ASSERT_TRUE(store_->save_team("starter", "Mine", fresh.members));
  o = overview();
  ASSERT_EQ(o.teams.size(), 2u);
  EXPECT_EQ(o.teams[1].team.id, "starter");  // its stored place, not the front
  EXPECT_TRUE(o.teams[1].built_in);
  EXPECT_TRUE(o.teams[1].modified);
  // "ide" has no assignment, so it gets the stored starter named "Mine".
  EXPECT_EQ(store_->for_app("ide").name, "Mine");

  // Deleting the stored starter brings back the default, equal to the first copy and unmodified.
  ASSERT_TRUE(store_->delete_team("starter"));
  EXPECT_EQ(view("starter").team, fresh);
  EXPECT_FALSE(view("starter").modified);
  fs::remove(file_);
  ASSERT_TRUE(store_->delete_team("starter"));  // nothing stored: still fine, still written
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(store_->delete_team("nobody").error().message, "This team does not exist.");
}

TEST_F(TeamsRulesTest, AssignmentsFollowTheAppRuleAndTheTeamsThatExist) {
  ASSERT_TRUE(store_->save_team("t1", "T", {member("coder")}));
  // Apps may be up to 32 characters of lowercase letters, digits and hyphens; uppercase,
  // underscore, empty and 33 characters are refused. The team "nobody" would also fail, so the app
  // is checked first.
  for (const std::string& app : std::vector<std::string>{"ide", "my-app", repeat("a", 32)})
    EXPECT_TRUE(store_->assign(app, "t1")) << app;
  for (const std::string& app : std::vector<std::string>{"IDE", "my_app", "", repeat("a", 33)})
    EXPECT_EQ(store_->assign(app, "nobody").error().message, "Invalid app.") << app;
  auto before = read_file(file_);
  // A valid app with an unknown team fails, and the file stays byte-identical, so nothing is
  // written on failure.
  EXPECT_EQ(store_->assign("cli", "nobody").error().message, "This team does not exist.");
  EXPECT_EQ(read_file(file_), before);

  // used_by also lists assigned apps outside the three passed to overview, sorted by byte:
  // "aaa..." before "ide" before "my-app".
  EXPECT_EQ(view("t1").used_by, (std::vector<std::string>{repeat("a", 32), "ide", "my-app"}));
  EXPECT_EQ(view("starter").used_by, (std::vector<std::string>{"cli", "cloud"}));
  EXPECT_EQ(store_->for_app("ide").id, "t1");

  ASSERT_TRUE(store_->assign("ide", "starter"));
  // Assigning the starter removes the app's entry instead of storing it, and the app still
  // resolves to the starter.
  EXPECT_FALSE(overview().assignments.contains("ide"));
  EXPECT_EQ(store_->for_app("ide").id, "starter");
  EXPECT_EQ(view("starter").used_by, (std::vector<std::string>{"cli", "cloud", "ide"}));

  // Deleting a team its apps use sends them back to the starter team.
  ASSERT_TRUE(store_->assign("cli", "t1"));
  // Deleting t1 drops each assignment to it ("cli", "my-app" and the 32-character app), leaving
  // none.
  ASSERT_TRUE(store_->delete_team("t1"));
  EXPECT_EQ(overview().assignments.size(), 0u);
}

TEST_F(TeamsRulesTest, ADanglingAssignmentGetsTheDefaultStarterTeam) {
  write_file(file_,
             R"({"teams":[{"id":"starter","name":"Mine","members":[]}],"assignments":{"ide":"gone"}})");
  store_ = teams::Teams::at(file_);
  // "ide" points to a missing team, so it gets the default starter team, not the stored "Mine"
  // with no members; "cli" has no assignment and gets "Mine".
  EXPECT_EQ(store_->for_app("ide"), store_->starter_team());
  EXPECT_EQ(store_->for_app("cli").name, "Mine");
  auto o = overview();
  // The dangling entry stays in the data, but "ide" is not listed among the starter's users.
  EXPECT_EQ(o.assignments.at("ide"), "gone");
  EXPECT_EQ(o.teams.at(0).used_by, (std::vector<std::string>{"cli", "cloud"}));
}

}  // namespace
