// The teams file: what reads, what is written, and what happens to a file that does not read.
#include <engine_core/teams/teams.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace teams = engine_core::teams;
using teams::Stored;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view kAgent =
    R"({"id":"a1","name":"Ada","systemPrompt":"p","allowedTools":[],"color":"c","icon":"i","agentClass":"k"})";
constexpr std::string_view kMember =
    R"({"instanceId":"m1","blueprintId":"a1","name":"Ada","systemPrompt":"p","allowedTools":["t"],"color":"c","icon":"i","agentClass":"k"})";

// Builds a record with extra fields by inserting `extra` just before the record's last character,
// its closing brace. For example, with(kAgent, R"(,"x":1)") ends in ...,"agentClass":"k","x":1}.
// The record must be non-empty and end in '}'.
std::string with(std::string_view record, std::string_view extra) {
  std::string s(record);
  s.insert(s.size() - 1, extra);
  return s;
}

// Parses a whole Stored document through the strict reader, so each test checks what a real load
// would accept.
teams::Result<Stored> read(std::string_view text) { return teams::strict::read<Stored>(text); }

class TeamsFileTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, which the destructor removes; file_ is only a path
  // and does not exist until something writes it.
  fs::path dir_ = test_support::make_temp_dir();
  fs::path file_ = dir_ / "teams.json";
  ~TeamsFileTest() override { fs::remove_all(dir_); }

  // A blueprint with the given id and fixed values for the rest, allowing tool "t" and leaving the
  // small-talk flag unset.
  teams::Blueprint agent(std::string id) {
    return {std::move(id), "Ada", "p", {"t"}, "c", "i", "k", std::nullopt};
  }
};

// The reader keeps format 7 as written. It gives an absent enableSmallTalk nullopt, an absent
// updatedAt 0 and an absent isModified false. It ignores the unknown keys "extra" and "future" and
// accepts trailing whitespace.
TEST_F(TeamsFileTest, ReaderDefaultsAndToleratesWhatTheRulesAllow) {
  auto both =
      read(std::string(R"({"format":7,"customAgents":[)") + std::string(kAgent) +
           R"(],"teams":[{"id":"t1","name":"T","members":[)" + std::string(kMember) +
           R"(],"extra":1}],"assignments":{"ide":"x","ide":"t1"},"imported":["b","A","b"],"future":{}})" +
           " \n\t");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->format, 7u);
  EXPECT_EQ(both->custom_agents.at(0).enable_small_talk, std::nullopt);
  const auto& team = both->teams.at(0);
  EXPECT_EQ(team.updated_at, 0u);
  EXPECT_FALSE(team.members.at(0).is_modified);
  // The duplicate "ide" key in assignments resolves to its last value, "t1".
  EXPECT_EQ(both->assignments, (std::map<std::string, std::string>{{"ide", "t1"}}));
  // The repeated "b" collapses, and byte order puts "A" before "b".
  EXPECT_EQ(both->imported, (std::set<std::string>{"A", "b"}));

  // An explicit null small-talk flag reads like an absent one; a null isModified is rejected in
  // the next test, so the two fields differ here.
  auto null_flag =
      read(std::string(R"({"customAgents":[)") + with(kAgent, R"(,"enableSmallTalk":null)") + "]}");
  ASSERT_TRUE(null_flag);
  EXPECT_EQ(null_flag->custom_agents.at(0).enable_small_talk, std::nullopt);
  // Every section is optional: an empty object equals a default-constructed Stored.
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Stored{});
}

// Any one of these must fail the whole document. They are: empty text, non-JSON and bytes after
// the object; an agent lacking icon; a record repeating its "name" key; a non-boolean flag; a
// format that is negative, one past the 32-bit unsigned range or written as a float; an updatedAt
// that is negative or one past the 64-bit range; a null isModified; a null section; and a
// non-string in imported.
TEST_F(TeamsFileTest, OneBadRecordOrStrayByteInvalidatesTheDocument) {
  const std::string agents = R"({"customAgents":[)";
  for (
      std::string text : {
          std::string(""),
          std::string("not json"),
          std::string("{} x"),
          std::string("{},"),
          agents +
              R"({"id":"a1","name":"Ada","systemPrompt":"p","allowedTools":[],"color":"c","agentClass":"k"}]})",
          agents + with(kAgent, R"(,"name":"Again")") + "]}",
          agents + with(kAgent, R"(,"enableSmallTalk":"yes")") + "]}",
          std::string(R"({"format":-1})"),
          std::string(R"({"format":4294967296})"),
          std::string(R"({"format":1.0})"),
          std::string(R"({"teams":[{"id":"t","name":"T","members":[],"updatedAt":-5}]})"),
          std::string(R"({"teams":[{"id":"t","name":"T","members":[],"updatedAt":18446744073709551616}]})"),
          std::string(R"({"teams":[{"id":"t","name":"T","members":[)") +
              with(kMember, R"(,"isModified":null)") + "]}]}",
          std::string(R"({"customAgents":null})"),
          std::string(R"({"imported":[1]})"),
      })
    EXPECT_FALSE(read(text)) << text;
}

// Even an empty store is written with all five sections, two-space indent and no newline after the
// closing brace.
TEST_F(TeamsFileTest, WritesThePrettyFormWithSortedSetsAndNoFinalLineEnd) {
  ASSERT_EQ(teams::write_teams_file(file_, Stored{}), std::nullopt);
  EXPECT_EQ(read_file(file_),
            "{\n  \"format\": 1,\n  \"customAgents\": [],\n  \"teams\": [],\n  \"assignments\": {},\n"
            "  \"imported\": []\n}");

  Stored s;
  // The writer ignores this 9 and always writes format 1, as the expected text shows.
  s.format = 9;
  // The quote and the newline come out escaped, while the non-ASCII letter is written as is.
  s.custom_agents.push_back({"a1", "Zoë \"Z\"", "line\nnext", {"x"}, "c", "i", "k", false});
  // The member's trailing optional is nullopt, and the expected output has no key for it, so unset
  // optionals are left out rather than written as null.
  teams::Member m{"m1", "a1", "M", "p", {}, "c", "i", "k", false, std::nullopt};
  s.teams.push_back({"t1", "T", {m}, 42});
  // Map keys and set entries are written in byte order, so uppercase "Cli" and "Hub" come before
  // "ide".
  s.assignments = {{"ide", "t1"}, {"Cli", "t1"}};
  s.imported = {"ide", "Hub"};
  ASSERT_EQ(teams::write_teams_file(file_, s), std::nullopt);
  EXPECT_EQ(read_file(file_), R"({
  "format": 1,
  "customAgents": [
    {
      "id": "a1",
      "name": "Zoë \"Z\"",
      "systemPrompt": "line\nnext",
      "allowedTools": [
        "x"
      ],
      "color": "c",
      "icon": "i",
      "agentClass": "k",
      "enableSmallTalk": false
    }
  ],
  "teams": [
    {
      "id": "t1",
      "name": "T",
      "members": [
        {
          "instanceId": "m1",
          "blueprintId": "a1",
          "name": "M",
          "systemPrompt": "p",
          "allowedTools": [],
          "color": "c",
          "icon": "i",
          "agentClass": "k",
          "isModified": false
        }
      ],
      "updatedAt": 42
    }
  ],
  "assignments": {
    "Cli": "t1",
    "ide": "t1"
  },
  "imported": [
    "Hub",
    "ide"
  ]
})");
  // The saved file is readable by its owner only, and the teams.json.tmp sibling used on the way
  // is gone after a successful write.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "teams.json.tmp"));
}

TEST_F(TeamsFileTest, WriteFailuresKeepThePreviousFileAndSayWhy) {
  // A folder that cannot be made: the system's words alone.
  write_file(dir_ / "blocker", "");
  // The folder cannot be made because "blocker" is a plain file. The error text is passed through
  // without the "Could not save teams: " prefix, but is never empty.
  auto no_folder = teams::write_teams_file(dir_ / "blocker" / "sub" / "teams.json", Stored{});
  ASSERT_TRUE(no_folder);
  EXPECT_FALSE(no_folder->starts_with("Could not save teams: ")) << *no_folder;
  EXPECT_FALSE(no_folder->empty());

  // A missing data root is made, privately.
  auto nested = dir_ / "new" / "root" / "teams.json";
  // Missing parent folders are created, and the innermost one gets owner-only 0700 access.
  ASSERT_EQ(teams::write_teams_file(nested, Stored{}), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_file(file_, "old");
  // A folder at the temporary name stops the write before the target is touched, so the old
  // contents survive and the error carries the prefix.
  fs::create_directory(dir_ / "teams.json.tmp");
  auto blocked = teams::write_teams_file(file_, Stored{});
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->starts_with("Could not save teams: ")) << *blocked;
  EXPECT_EQ(read_file(file_), "old");
}

TEST_F(TeamsFileTest, AStoreStartsFromTheFileAndNeverWritesUntilAChange) {
  // Opening a store on a missing file creates nothing. The built-in defaults are eight blueprints,
  // each with small talk on, and a four-member starter in this order.
  auto fresh = teams::Teams::at(file_);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(fresh->defaults().blueprints.size(), 8u);
  EXPECT_EQ(fresh->defaults().starter,
            (std::vector<std::string>{"orchestrator", "business_analyst", "tasker", "coder"}));
  for (const auto& b : fresh->defaults().blueprints) EXPECT_EQ(b.enable_small_talk, true) << b.id;

  // The assignment points at a team that does not exist, and "unknown" is not a known section.
  const std::string stored = std::string(R"({"customAgents":[)") + std::string(kAgent) +
                             R"(],"assignments":{"ide":"gone"},"unknown":[1,2]})";
  write_file(file_, stored);
  auto loaded = teams::Teams::at(file_);
  // Loading alone never rewrites the file, even one with keys the writer would drop.
  EXPECT_EQ(read_file(file_), stored);
  std::string_view apps[] = {"ide"};
  auto o = loaded->overview(apps);
  // The overview lists the eight built-ins first and stored custom agents after them, giving nine.
  // An assignment to a missing team is served as stored.
  ASSERT_EQ(o.agents.size(), 9u);
  EXPECT_EQ(o.agents.back().agent.id, "a1");
  EXPECT_EQ(o.assignments.at("ide"), "gone");
  // The first change writes the whole file. It now has format 1 and both agents, the unknown
  // section is gone, and a file that read cleanly is not set aside.
  ASSERT_TRUE(loaded->save_agent(agent("a2")));
  auto written = teams::strict::read<Stored>(read_file(file_));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->format, 1u);
  EXPECT_EQ(written->custom_agents.size(), 2u);
  EXPECT_EQ(read_file(file_).find("unknown"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "teams.json.bad"));
}

TEST_F(TeamsFileTest, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
  // The trailing comma inside the array makes the file unreadable.
  const std::string broken = std::string(R"({"customAgents":[)") + std::string(kAgent) + ",]}";
  write_file(file_, broken);
  write_file(dir_ / "teams.json.bad", "older");
  auto store = teams::Teams::at(file_);
  std::string_view apps[] = {"ide"};
  EXPECT_EQ(store->overview(apps).agents.size(), 8u);  // starts empty
  EXPECT_EQ(read_file(file_), broken);                 // untouched until a change

  // An earlier copy keeps its name; this one takes a name of its own.
  ASSERT_TRUE(store->save_agent(agent("a2")));
  EXPECT_EQ(read_file(dir_ / "teams.json.bad"), "older");
  EXPECT_EQ(read_file(dir_ / "teams.json.2.bad"), broken);
  auto written = teams::strict::read<Stored>(read_file(file_));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->custom_agents.size(), 1u);

  // Set aside once: later writes leave it alone.
  ASSERT_TRUE(store->save_agent(agent("a3")));
  EXPECT_EQ(read_file(dir_ / "teams.json.2.bad"), broken);
  EXPECT_FALSE(fs::exists(dir_ / "teams.json.3.bad"));
}

TEST_F(TeamsFileTest, AFileThatCannotBeReadIsSetAsideLikeOneThatDoesNotParse) {
  // A folder in its place fails the read as a file without permission does (for a user
  // other than root).
  fs::create_directories(file_ / "kept");
  // A folder at the file's path fails the read, and the store starts from the defaults alone.
  auto store = teams::Teams::at(file_);
  std::string_view apps[] = {"ide"};
  EXPECT_EQ(store->overview(apps).agents.size(), 8u);
  EXPECT_TRUE(fs::exists(file_ / "kept"));  // untouched until a change

  ASSERT_TRUE(store->save_agent(agent("a2")));
  // On the first change the whole folder, contents included, is moved to teams.json.bad before the
  // new file is written.
  EXPECT_TRUE(fs::exists(dir_ / "teams.json.bad" / "kept"));
  auto written = teams::strict::read<Stored>(read_file(file_));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->custom_agents.size(), 1u);
}

TEST_F(TeamsFileTest, AChangeThatCannotBeWrittenFailsAsUnsavedAndLeavesTheStoreAsOnDisk) {
  std::string_view apps[] = {"ide"};
  teams::Member m{"m1", "coder", "C", "p", {}, "c", "i", "Developer", false, std::nullopt};
  // Turns a Changed result into just its error, or nullopt on success, so every kind of change
  // fits one Change signature.
  auto error_of = [](auto changed) -> std::optional<teams::ChangeError> {
    if (changed) return std::nullopt;
    return std::move(changed.error());
  };
  using Change = std::function<std::optional<teams::ChangeError>(teams::Teams&)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"save agent", [&](teams::Teams& t) { return error_of(t.save_agent(agent("a3"))); }},
      {"delete agent", [&](teams::Teams& t) { return error_of(t.delete_agent("a1")); }},
      {"save team", [&](teams::Teams& t) { return error_of(t.save_team("t2", "T2", {m})); }},
      {"delete team", [&](teams::Teams& t) { return error_of(t.delete_team("t1")); }},
      {"assign", [&](teams::Teams& t) { return error_of(t.assign("ide", "starter")); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Each case rebuilds the same file from scratch: one custom agent a1, team t1 and an
    // assignment of ide to t1.
    fs::remove_all(file_);
    {
      // The setup store lives in its own scope so it is gone before a second store loads the file
      // it wrote.
      auto setup = teams::Teams::at(file_);
      ASSERT_TRUE(setup->save_agent(agent("a1")));
      ASSERT_TRUE(setup->save_team("t1", "T1", {m}));
      ASSERT_TRUE(setup->assign("ide", "t1"));
    }
    const std::string on_disk = read_file(file_);
    auto store = teams::Teams::at(file_);
    // The overview as served before the change, compacted, is compared afterwards to prove the
    // in-memory state was rolled back.
    const std::string served = teams::compact(teams::to_json(store->overview(apps)));
    fs::create_directories(dir_ / "teams.json.tmp");  // the write cannot make its file

    auto failed = change(*store);
    ASSERT_TRUE(failed);
    // A change that was allowed but could not be written is flagged unsaved and carries the save
    // prefix.
    EXPECT_TRUE(failed->unsaved);
    EXPECT_TRUE(failed->message.starts_with("Could not save teams: ")) << failed->message;
    EXPECT_EQ(teams::compact(teams::to_json(store->overview(apps))), served);
    EXPECT_EQ(read_file(file_), on_disk);
    // Without clearing the blocking folder, the next iteration's setup writes would fail too.
    fs::remove(dir_ / "teams.json.tmp");
  }
}

TEST_F(TeamsFileTest, ARefusedChangeIsNotMarkedUnsaved) {
  auto store = teams::Teams::at(file_);
  // Deleting an unknown agent is refused before any write, so it is not unsaved and no file
  // appears.
  auto refused = store->delete_agent("nobody");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unsaved);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
