/*
 * Tests how expert-model settings change. apply_expert_patch checks each key of a partial
 * ExpertPatch against fixed ranges, the known choice forms and the saved endpoint ids, and returns
 * either the merged ExpertSettings or a single error message. The StateFixture tests run the same
 * rules through an ActiveModel loaded from a temporary folder. They check that set_expert and
 * set_app_default write llm.json when they succeed and leave it untouched when they refuse. A
 * fresh load must then read back what was stored, and each test starts from its own empty folder.
 */
#include <engine_core/model_choice/state.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <platform/secret_store.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace am = engine_core::active_model;
namespace fs = std::filesystem;

namespace {

// These messages are compared character for character with what the code returns, so any change to
// the wording there must be copied here.
constexpr const char* kCalls = "Calls per run must be between 1 and 50.";
constexpr const char* kCredits = "Credits per run must be between 0.5 and 500.";
constexpr const char* kGone = "This saved endpoint model no longer exists. Reload the list.";

// Each builder sets exactly one optional key and leaves the rest unset, so the patch names only
// that key; tests combine keys by setting more members on the result.
am::ExpertPatch calls(std::uint32_t n) {
  am::ExpertPatch p;
  p.max_calls = n;
  return p;
}
am::ExpertPatch credits(double c) {
  am::ExpertPatch p;
  p.max_credits = c;
  return p;
}
am::ExpertPatch choice(std::string c) {
  am::ExpertPatch p;
  p.choice = std::move(c);
  return p;
}
am::ExpertPatch effort(std::string e) {
  am::ExpertPatch p;
  p.effort = std::move(e);
  return p;
}

// The destructor removes the folder through the error_code overload, so a failed cleanup is
// ignored rather than thrown from a destructor.
class StateFixture : public ::testing::Test {
 protected:
  fs::path dir = test_support::make_temp_dir("zorvelle-expert-");
  ~StateFixture() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path llm() const { return dir / "llm.json"; }
  // Each call builds a new ActiveModel over the same folder with an in-memory secret store, so
  // calling it after a write re-reads llm.json and proves what was persisted.
  std::shared_ptr<am::ActiveModel> load() {
    am::Options o;
    o.dir = dir;
    o.runtime_log = dir / "ollama.log";
    o.secrets = std::make_shared<platform::MemorySecretStore>();
    return am::ActiveModel::load(std::move(o));
  }
  // A record with one saved endpoint "e1".
  std::shared_ptr<am::ActiveModel> load_with_endpoint() {
    test_support::write_file(
        llm(), R"({"customs":[{"id":"e1","baseUrl":"https://api.example.com/v1","model":"m"}]})");
    return load();
  }
};

}  // namespace

TEST(ExpertPatch, ChecksEachKeyAndRefusesTheWholePatchOnTheFirstFailure) {
  // Only e1 is a saved endpoint here, so custom:e1 resolves and custom:e2 gets the
  // no-longer-exists message.
  const std::vector<std::string> ids = {"e1"};
  struct Case {
    const char* what;
    am::ExpertPatch patch;
    const char* error;  // nullptr: accepted
  };
  // This patch breaks both ranges (0 calls, 1000 credits), yet the expected message is the calls
  // one, which shows calls are checked before credits.
  am::ExpertPatch calls_first = calls(0);
  calls_first.max_credits = 1000;
  // A valid custom:e1 choice together with 99 calls must still fail as a whole, so no key of a
  // refused patch is applied on its own.
  am::ExpertPatch whole = choice("custom:e1");
  whole.max_calls = 99;
  const Case cases[] = {
      {"1 call", calls(1), nullptr},
      {"50 calls", calls(50), nullptr},
      {"0 calls", calls(0), kCalls},
      {"51 calls", calls(51), kCalls},
      {"0.5 credits", credits(0.5), nullptr},
      {"500 credits", credits(500), nullptr},
      {"0.49 credits", credits(0.49), kCredits},
      {"500.01 credits", credits(500.01), kCredits},
      {"NaN credits", credits(std::numeric_limits<double>::quiet_NaN()), kCredits},
      {"infinite credits", credits(std::numeric_limits<double>::infinity()), kCredits},
      {"calls checked before credits", calls_first, kCalls},
      {"a valid choice does not save a bad count", whole, kCalls},
      {"local model", choice("local:llama3:8b"),
       "A model on this computer cannot be the expert. Pick a Zorvelle Models model or your own endpoint."},
      {"\"default\" is no reference", choice("default"),
       "Unknown model choice. Use zorvelle:<id> or custom:<id>."},
      {"unsaved endpoint", choice("custom:e2"), kGone},
      {"saved endpoint", choice("custom:e1"), nullptr},
      {"hosted id never checked", choice("zorvelle:not-in-any-catalog"), nullptr},
      {"unknown effort", effort("Default"),
       "Unknown effort: Default. Use off, low, medium, high, xhigh or max."},
  };
  for (const auto& c : cases) {
    // Every case starts from the default record, so no case depends on the one before it.
    auto r = am::apply_expert_patch(am::ExpertSettings::default_record(), c.patch, ids);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      // On a wrong refusal the error text is streamed, so the failure output shows why the patch
      // was rejected.
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    }
  }
}

TEST(ExpertPatch, TakesWhatItNamesAndKeepsTheRest) {
  am::ExpertSettings start = am::ExpertSettings::default_record();
  start.effort = "low";
  // The choice carries surrounding spaces; the expected Choice::custom("e1") shows it is trimmed
  // before it is parsed.
  am::ExpertPatch p = choice(" custom:e1 ");
  p.max_calls = 50;
  p.max_credits = 0.5;
  p.enabled = true;
  auto r = am::apply_expert_patch(start, p, {"e1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->choice, am::Choice::custom("e1"));
  // effort was not named by the patch, so the start's "low" survives; offered, also unnamed, keeps
  // its default false.
  EXPECT_EQ(r->effort, "low");
  EXPECT_EQ(r->max_calls, 50u);
  EXPECT_EQ(r->max_credits, 0.5);
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->offered);

  struct {
    const char* given;
    std::optional<std::string> stored;
  } efforts[] = {{" high ", "high"}, {"", std::nullopt}, {"  ", std::nullopt}, {"default", std::nullopt}};
  for (const auto& e : efforts) {
    // An empty id list is enough because these patches name no choice.
    auto x = am::apply_expert_patch(start, effort(e.given), {});
    ASSERT_TRUE(x) << e.given;
    EXPECT_EQ(x->effort, e.stored) << '"' << e.given << '"';
  }
}

TEST(ExpertPatch, BodyReaderRefusesWhatIsNotThePatch) {
  // The body mixes every patch key with an unknown member "extra"; it still parses, so unknown
  // members are ignored, and a null effort leaves effort unset.
  auto ok = am::strict::read<am::ExpertPatch>(
      R"({"maxCalls":7,"maxCredits":2,"effort":null,"enabled":true,"extra":[1],"choice":"zorvelle:x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->max_calls, 7u);
  EXPECT_EQ(ok->max_credits, 2.0);
  EXPECT_FALSE(ok->effort);
  EXPECT_FALSE(ok->offered);

  // Counts must be whole numbers that fit u32, a key may appear only once, and the top level must
  // be an object; the expected texts are the reader's own and are compared verbatim.
  struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"maxCalls":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxCalls":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"maxCalls":3,"maxCalls":4})", "duplicate field `maxCalls`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct ExpertPatch"},
  };
  for (const auto& r : refused) {
    auto got = am::strict::read<am::ExpertPatch>(r.body);
    ASSERT_FALSE(got) << r.body;
    EXPECT_EQ(got.error(), r.error) << r.body;
  }
}

TEST_F(StateFixture, EmptyPatchRewritesTheFileAndARefusedOneTouchesNothing) {
  // No llm.json exists before the first successful change.
  auto state = load();
  ASSERT_FALSE(fs::exists(llm()));

  ASSERT_TRUE(state->set_expert(choice("zorvelle:big")));
  // The file is deleted so that later steps can show whether a call writes it again.
  fs::remove(llm());

  am::ExpertPatch bad = choice("zorvelle:other");
  bad.max_calls = 99;
  // 99 calls is out of range, so the refused patch writes no file and the earlier "big" choice
  // stays in memory.
  EXPECT_FALSE(state->set_expert(bad));
  EXPECT_FALSE(fs::exists(llm()));
  EXPECT_EQ(state->expert().choice, am::Choice::zorvelle("big"));

  // An empty patch changes nothing but still counts as a save: it returns the current settings
  // unchanged and recreates the file.
  auto same = state->set_expert({});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, state->expert());
  ASSERT_TRUE(fs::exists(llm()));
  // A second, separate load proves that the recreated file holds the same choice.
  EXPECT_EQ(load()->expert().choice, am::Choice::zorvelle("big"));
}

TEST_F(StateFixture, AppDefaultsAreStoredUnderTheTrimmedIdWithTheCleanedEffort) {
  auto state = load_with_endpoint();
  struct Case {
    const char* app;
    std::optional<am::AppChoice> pick;
    const char* error;
  };
  // 80 characters is the longest app id that is accepted; 81 gives "Unknown app.".
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  // App ids and efforts are trimmed before they are stored: " studio " is kept as studio and "
  // default " becomes no effort. An id made only of a tab and a no-break space trims to nothing
  // and is refused.
  const Case cases[] = {
      {" studio ", am::AppChoice{am::Choice::zorvelle("m1"), " high "}, nullptr},
      {"ide", am::AppChoice{am::Choice::local("llama3"), " default "}, nullptr},
      {"cli", am::AppChoice{am::Choice::custom("e1"), "low"}, nullptr},
      {id80.c_str(), am::AppChoice{am::Choice::local("x"), std::nullopt}, nullptr},
      {id81.c_str(), am::AppChoice{am::Choice::local("x"), std::nullopt}, "Unknown app."},
      {" \t\u00a0", std::nullopt, "Unknown app."},
      // The endpoint is looked up before the effort is.
      {"ide", am::AppChoice{am::Choice::custom("gone"), "Default"}, kGone},
      {"ide", am::AppChoice{am::Choice::local("llama3"), "Default"},
       "Unknown effort: Default. Use off, low, medium, high, xhigh or max."},
  };
  for (const auto& c : cases) {
    // Unlike apply_expert_patch, this error carries its text in a message member.
    auto r = state->set_app_default(c.app, c.pick);
    if (c.error) {
      ASSERT_FALSE(r) << c.app;
      EXPECT_EQ(r.error().message, c.error) << c.app;
    } else {
      EXPECT_TRUE(r) << c.app << ": " << (r ? "" : r.error().message);
    }
  }
  // The refused cases add nothing, so only the four accepted ids appear, with their cleaned
  // efforts.
  am::AppDefaults want = {
      {"studio", {am::Choice::zorvelle("m1"), "high"}},
      {"ide", {am::Choice::local("llama3"), std::nullopt}},
      {"cli", {am::Choice::custom("e1"), "low"}},
      {id80, {am::Choice::local("x"), std::nullopt}},
  };
  EXPECT_EQ(state->app_defaults(), want);
  // Loading again reads the map back from llm.json, not just from memory.
  EXPECT_EQ(load()->app_defaults(), want);

  // Clearing needs no entry, and still rewrites the file.
  ASSERT_TRUE(state->set_app_default(" ide", std::nullopt));
  fs::remove(llm());
  ASSERT_TRUE(state->set_app_default("nobody", std::nullopt));
  EXPECT_TRUE(fs::exists(llm()));
  // " ide" matched the stored ide after trimming, so that entry is the one cleared; "nobody" had
  // no entry and removed nothing.
  want.erase("ide");
  EXPECT_EQ(load()->app_defaults(), want);
}
