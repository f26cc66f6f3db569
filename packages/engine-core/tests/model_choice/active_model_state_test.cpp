/*
 * Tests ActiveModel, the state object that reads llm.json and model-info.json from one folder,
 * keeps the saved model choice in memory and writes each change back. The fixture gives every test
 * a fresh temporary folder and an in-memory secret store, and each call to load() builds a new
 * ActiveModel over them, so a second load shows what reached the disk. User changes reach memory
 * only after the file is written. Corrections such as a withdrawn access or a reverted window
 * apply in memory even when the write fails. A generation counter makes applied marks count only
 * if no change came between reading the generation and marking. refresh_gpu must run before a safe
 * window or GPU budget is known.
 */
#include <engine_core/model_choice/state.hpp>

#include <platform/secret_store.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace am = engine_core::active_model;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// A keychain that refuses every read, as a locked or broken one does.
class BrokenSecrets final : public platform::SecretStore {
 public:
  // Each of the three methods fails with the same message. The key lookup test below expects such
  // a store to give no key rather than an error.
  std::expected<std::string, std::string> get(const std::string&, const std::string&) override {
    return std::unexpected(std::string("The keychain is locked"));
  }
  std::expected<void, std::string> set(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(std::string("The keychain is locked"));
  }
  std::expected<void, std::string> remove(const std::string&, const std::string&) override {
    return std::unexpected(std::string("The keychain is locked"));
  }
};

// A GPU line of the runtime's log: 24 GiB, of which 2 GiB held by others.
const std::string kGpuLog =
    R"(time=2026-12-12T02:00:00.000Z level=INFO source=gpu.go:217 msg="inference compute" )"
    R"(id=GPU-1 library=cuda name=CUDA0 description="Test GPU" type=discrete total="24 GiB" available="22 GiB")"
    "\n";

// Facts that make 16384 the safe window of "big" on that GPU, with 131072 its largest.
const std::string kBigInfo = R"({"big":{"canThink":true,"maxContext":131072,
  "layout":{"fullPerToken":131072,"swaPerToken":0,"swaCells":0},"weights":16000000000}})";

class StateTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, which the destructor removes.
  fs::path dir = test_support::make_temp_dir("zorvelle-am-state-");
  // The store is shared by every load in a test, so keys set through secret() stay visible after a
  // reload.
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  // Log lines are appended under this mutex because the concurrency test has several threads
  // writing at once.
  std::mutex log_mu;
  std::vector<std::string> lines;

  ~StateTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }

  fs::path llm() const { return dir / "llm.json"; }

  // A non-null store replaces the shared one, as the keychain test does with BrokenSecrets.
  // runtime_log points at the file that refresh_gpu reads for GPU lines.
  std::shared_ptr<am::ActiveModel> load(std::shared_ptr<platform::SecretStore> store = nullptr) {
    am::Options o;
    o.dir = dir;
    o.runtime_log = dir / "logs" / "ollama.log";
    o.secrets = store ? store : secrets;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      lines.emplace_back(line);
    };
    return am::ActiveModel::load(std::move(o));
  }
  // Writes the given text as llm.json before loading, so the test starts from that file.
  std::shared_ptr<am::ActiveModel> load_with(const std::string& llm_json) {
    write_file(llm(), llm_json);
    return load();
  }
  // Writes under the service name that key_for reads. The account is "custom-endpoint-key", or
  // that name plus ":" and an origin for a key of one origin. The ASSERT returns only from this
  // helper.
  void secret(const std::string& account, const std::string& value) {
    ASSERT_TRUE(secrets->set("Zorvelle Engine", account, value));
  }
};

am::CustomEndpoint endpoint(std::string id, std::string base, std::optional<std::string> effort = {}) {
  am::CustomEndpoint e;
  e.id = std::move(id);
  e.base_url = std::move(base);
  e.model = "m";
  e.effort = std::move(effort);
  return e;
}

// Arguments follow the fields: for example, settings(16384, true, false, 65536) is a 16384 window
// with thinking on and the draft still used, reverted from 65536. over_limit stays false.
am::ModelSettings settings(std::uint32_t window, bool thinking = false, bool no_draft = false,
                           std::optional<std::uint32_t> reverted_from = {}) {
  am::ModelSettings s;
  s.context_length = window;
  s.thinking = thinking;
  s.no_draft = no_draft;
  s.reverted_from = reverted_from;
  return s;
}

// Matches the shape that new_endpoint_id produces.
bool is_hex12(const std::string& s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// ---- Loading and storing -------------------------------------------------------------

TEST_F(StateTest, NoFileGivesTheDefaultsAndWritesNothing) {
  // With no llm.json, the state is a value-initialized Saved. Loading creates no file and logs
  // nothing.
  auto state = load();
  EXPECT_EQ(state->snapshot(), am::Saved{});
  EXPECT_EQ(state->snapshot().expert, am::ExpertSettings::default_record());
  EXPECT_FALSE(fs::exists(llm()));
  EXPECT_FALSE(fs::exists(dir / "model-info.json"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(StateTest, KnownKeysAreReadAndUnknownOnesSkipped) {
  // The unknown "whatever" key is skipped without a log line, and the known "active" is kept.
  auto state = load_with(R"({"active":"qwen3:8b","whatever":{"x":[1,2]}})");
  am::Saved want;
  want.active = "qwen3:8b";
  EXPECT_EQ(state->snapshot(), want);
  EXPECT_TRUE(lines.empty());
}

TEST_F(StateTest, UnreadableFileIsKeptAsBadAndTheDefaultsUsed) {
  // Each text is one the loader refuses as a whole: a duplicate key, an unknown source, a wrong
  // type, trailing text, a settings entry without contextLength, or bytes that are not UTF-8. The
  // file is moved to llm.json.bad with its bytes unchanged, llm.json is gone, the defaults are
  // used, and exactly one log line names the .bad file.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"key twice", R"({"active":"a","active":"b"})"},
      {"unknown source", R"({"active":"a","source":"hosted"})"},
      {"customAny as text", R"({"active":"a","customAny":"true"})"},
      {"text after the object", R"({"active":"a"} x)"},
      {"settings entry without contextLength", R"({"active":"a","settings":{"a":{"thinking":true}}})"},
      {"not UTF-8", "{\"active\":\"a\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the earlier .bad file and clearing the log lines lets each case check only its own
    // result.
    fs::remove(dir / "llm.json.bad");
    lines.clear();
    auto state = load_with(c.text);
    EXPECT_EQ(state->snapshot(), am::Saved{});
    EXPECT_FALSE(fs::exists(llm()));
    EXPECT_EQ(read_file(dir / "llm.json.bad"), c.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("llm.json.bad"), std::string::npos) << lines[0];
  }
}

TEST_F(StateTest, LoneCustomBecomesTheOnlyEndpointWithAFreshId) {
  // A single "custom" object with source custom is moved into customs under a fresh hex id. That
  // endpoint becomes the active one, and custom mirrors it.
  auto state =
      load_with(R"({"source":"custom","custom":{"baseUrl":"https://api.example.com/v1","model":"m"}})");
  auto s = state->snapshot();
  ASSERT_EQ(s.customs.size(), 1u);
  EXPECT_TRUE(is_hex12(s.customs[0].id)) << s.customs[0].id;
  EXPECT_EQ(s.active_custom, s.customs[0].id);
  EXPECT_EQ(s.custom, s.customs[0]);
  EXPECT_EQ(state->custom(), s.customs[0]);
}

TEST_F(StateTest, ActiveCustomThatNamesNoEndpointBecomesTheFirst) {
  // An activeCustom naming no endpoint, or null, falls back to the first endpoint, "a".
  for (const char* active : {R"("gone")", "null"}) {
    SCOPED_TRACE(active);
    auto state =
        load_with(std::string(R"({"customs":[{"id":"a","baseUrl":"https://a.com","model":"m"},)") +
                  R"({"id":"b","baseUrl":"https://b.com","model":"m"}],"activeCustom":)" + active + "}");
    auto s = state->snapshot();
    EXPECT_EQ(s.active_custom, "a");
    ASSERT_TRUE(s.custom);
    EXPECT_EQ(s.custom->id, "a");
  }
}

TEST_F(StateTest, ChangeWritesAllElevenKeysInOrderAndNoTempFile) {
  // The first change writes every key. The file begins with "active" at a two-space indent, has no
  // trailing newline and leaves no llm.json.tmp behind.
  auto state = load();
  ASSERT_TRUE(state->set_active("m:1", {"m:1"}));
  auto text = read_file(llm());
  EXPECT_FALSE(fs::exists(dir / "llm.json.tmp"));
  EXPECT_EQ(text.substr(0, 20), "{\n  \"active\": \"m:1\",");
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the keys in file order, which plain json would sort.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "settings", "source", "custom", "customs",
                                            "activeCustom", "appDefaults", "customAccess", "customOrigins",
                                            "customAny", "expert"}));
  // Unset optionals are written as null rather than left out, so all eleven keys appear.
  EXPECT_TRUE(j["custom"].is_null());
  EXPECT_TRUE(j["customAccess"].is_null());
  // What was written reads back as what is in memory.
  EXPECT_EQ(load()->snapshot(), state->snapshot());
}

TEST_F(StateTest, AChangeThatCannotBeWrittenFailsAndIsNotServed) {
  // A non-empty folder in place of llm.json makes every write fail.
  auto state = load();
  ASSERT_TRUE(state->set_active("a", {"a"}));
  const auto before = state->snapshot();
  const auto file = read_file(llm());
  // Nothing can be renamed over a folder that holds something.
  fs::rename(llm(), dir / "saved");
  fs::create_directories(llm() / "in-the-way");

  // Flipping enabled makes the expert patch a real change, so it needs a write.
  am::ExpertPatch expert;
  expert.enabled = !before.expert.enabled;
  const std::vector<std::pair<std::string, std::function<am::Changed<void>()>>> changes = {
      {"active model", [&] { return state->set_active("b", {"b"}); }},
      {"expert",
       [&]() -> am::Changed<void> {
         if (auto r = state->set_expert(expert); !r) return std::unexpected(r.error());
         return {};
       }},
      {"app default",
       [&] {
         return state->set_app_default("ide", am::AppChoice{am::Choice::local("m"), std::nullopt});
       }},
      {"endpoints cleared", [&] { return state->clear_custom(); }},
  };
  for (const auto& [what, change] : changes) {
    // Each change must fail with unsaved set and the fixed message prefix, and leave the snapshot
    // as it was. Each failure logs one line, as the check after the loop counts.
    auto r = change();
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().unsaved) << what;
    EXPECT_TRUE(r.error().message.starts_with("Could not save the model choice: ")) << r.error().message;
    EXPECT_EQ(state->snapshot(), before) << what;
  }
  EXPECT_EQ(lines.size(), changes.size());
  EXPECT_TRUE(fs::exists(llm() / "in-the-way"));
  // A refusal is no failed write.
  auto refused = state->set_active("c", {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unsaved);

  // Putting the saved file back shows it was never touched, and the next write then succeeds.
  fs::remove_all(llm());
  fs::rename(dir / "saved", llm());
  EXPECT_EQ(load()->snapshot(), before);
  EXPECT_EQ(read_file(llm()), file);
  ASSERT_TRUE(state->set_active("b", {"b"}));
  EXPECT_EQ(load()->active(), "b");
}

TEST_F(StateTest, CorrectionsApplyWhileTheFileCannotBeWritten) {
  // Starts from a big model with an allowed over-limit window of 65536, a custom source, and
  // access approved for any endpoint. The model info and GPU log make 16384 the safe window.
  write_file(dir / "model-info.json", kBigInfo);
  write_file(dir / "logs" / "ollama.log", kGpuLog);
  am::Saved base;
  base.active = "big";
  base.settings["big"] = settings(65536, true);
  base.settings["big"].over_limit = true;
  base.source = am::Source::custom;
  base.customs = {endpoint("a", "https://api.example.com/v1")};
  base.active_custom = "a";
  base.custom_access = "approved";
  base.custom_any = true;

  struct Case {
    const char* what;
    std::function<void(am::ActiveModel&)> correct;
    std::function<bool(const am::Saved&)> done;
    // When this is true, the correction must clear the applied mark.
    bool unprepares;  // the active model must be prepared again
  } cases[] = {
      {"access withdrawn", [](am::ActiveModel& m) { m.set_custom_access(std::nullopt); },
       [](const am::Saved& s) { return !s.custom_access && s.source == am::Source::local; }, false},
      {"model deleted", [](am::ActiveModel& m) { m.forget("big"); },
       [](const am::Saved& s) { return !s.active; }, true},
      {"draft turned off", [](am::ActiveModel& m) { EXPECT_TRUE(m.disable_draft()); },
       [](const am::Saved& s) { return s.settings.at("big").no_draft; }, true},
      {"window reverted", [](am::ActiveModel& m) { EXPECT_TRUE(m.revert_over_limit()); },
       [](const am::Saved& s) { return s.settings.at("big") == settings(16384, true, false, 65536); },
       true},
  };
  for (const auto& c : cases) {
    // Writes base through one instance, so each case starts from the same file.
    ASSERT_FALSE(load()->store(base));
    auto state = load();
    // The GPU budget must be read before the safe window exists that the window revert needs.
    state->refresh_gpu();
    // Marking at the current generation lets the case see whether its correction clears the mark.
    ASSERT_TRUE(state->mark_applied_if(state->applied_generation()));
    // Nothing can be renamed over a folder that holds something.
    fs::rename(llm(), dir / "saved");
    fs::create_directories(llm() / "in-the-way");
    lines.clear();

    // Each correction must take effect in memory and log a line, although the file cannot be
    // written. A withdrawn access also switches the source to local.
    c.correct(*state);
    EXPECT_TRUE(c.done(state->snapshot())) << c.what;
    EXPECT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(state->applied(), !c.unprepares) << c.what;
    // A user's change still fails, and the correction stays.
    EXPECT_FALSE(state->set_app_default("ide", am::AppChoice{am::Choice::local("m"), std::nullopt})) << c.what;
    EXPECT_TRUE(c.done(state->snapshot())) << c.what;

    fs::remove_all(llm());
    fs::rename(dir / "saved", llm());
    // A fresh load reads the old file, so the correction waits for the next successful write. That
    // write then carries it to disk.
    EXPECT_FALSE(c.done(load()->snapshot())) << c.what << ": the file waits for the next write";
    ASSERT_TRUE(state->set_app_default("ide", am::AppChoice{am::Choice::local("m"), std::nullopt})) << c.what;
    EXPECT_TRUE(c.done(load()->snapshot())) << c.what;
  }
}

TEST_F(StateTest, ConcurrentChangesLoseNothing) {
  // Eight threads each add 25 distinct app defaults while also reading. All 200 must be in memory
  // and on disk afterwards, so no update may be lost or overwritten by another thread's write.
  auto state = load();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto app = "app-" + std::to_string(t) + "-" + std::to_string(i);
        state->update([&](am::Saved& s) {
          s.app_defaults[app] = am::AppChoice{am::Choice::local("m"), std::nullopt};
          return true;
        });
        (void)state->app_defaults();  // readers run alongside
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->app_defaults().size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(load()->app_defaults().size(), std::size_t{kThreads * kEach});
  EXPECT_FALSE(fs::exists(dir / "llm.json.tmp"));
  // No log lines means that no write failed under contention.
  EXPECT_TRUE(lines.empty());
}

TEST_F(StateTest, ChangeWritesOnlyWhenTheDecisionSucceeds) {
  // change runs the lambda on the state. An error result discards its edits and writes nothing,
  // even though the lambda already set active. A value result is written and passed back to the
  // caller, here 7.
  auto state = load();
  am::Changed<int> refused = state->change([](am::Saved& s) -> am::Result<int> {
    s.active = "never";
    return std::unexpected(std::string("no"));
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(state->active(), std::nullopt);
  EXPECT_FALSE(fs::exists(llm()));
  am::Changed<int> done = state->change([](am::Saved& s) -> am::Result<int> {
    s.active = "yes";
    return 7;
  });
  EXPECT_EQ(done, 7);
  EXPECT_EQ(load()->active(), "yes");
}

TEST_F(StateTest, ModelInfoWithOneBadEntryStartsEmpty) {
  // An entry the loader refuses makes it ignore the whole of model-info.json, as does a duplicate
  // key. cached_info then gives a default Info for any name.
  write_file(dir / "model-info.json", R"({"a":{"canThink":true},"b":{"maxContext":4096}})");
  EXPECT_TRUE(load()->info_snapshot().empty());
  write_file(dir / "model-info.json", R"({"a":{"canThink":true},"a":{"canThink":false}})");
  EXPECT_EQ(load()->cached_info("a"), am::Info{});
}

TEST_F(StateTest, RememberedFactsAreWrittenInPlaceAndReadBack) {
  // remember_info updates memory and model-info.json at once. Keys are written sorted: "a" comes
  // first, though it was stored after "b".
  auto state = load();
  am::Info info;
  info.can_think = true;
  info.max_context = 8192;
  state->remember_info("b", info);
  state->remember_info("a", am::Info{});
  EXPECT_EQ(state->cached_info("b"), info);
  auto again = load();
  EXPECT_EQ(again->info_snapshot(), (am::InfoMap{{"a", am::Info{}}, {"b", info}}));
  EXPECT_EQ(read_file(dir / "model-info.json").substr(0, 9), "{\n  \"a\": ");
}

// ---- Access and keys ---------------------------------------------------------------------

TEST(AccessAllows, FollowsStatusOriginsAndAny) {
  // Access needs the status "approved" exactly. With custom_any set, any URL passes. Otherwise the
  // URL's origin, after the normalization origin_of does, must be listed. A URL with no origin
  // fails, even when "null" is listed.
  auto saved = [](std::optional<std::string> status, bool any, std::vector<std::string> origins) {
    am::Saved s;
    s.custom_access = std::move(status);
    s.custom_any = any;
    s.custom_origins = std::move(origins);
    return s;
  };
  struct Case {
    const char* what;
    am::Saved s;
    const char* url;
    bool want;
  } cases[] = {
      {"any endpoint", saved("approved", true, {}), "https://x.com/v1", true},
      {"capital status", saved("Approved", true, {}), "https://x.com/v1", false},
      {"no status", saved(std::nullopt, true, {}), "https://x.com/v1", false},
      {"origin listed", saved("approved", false, {"https://x.com"}), "https://X.com:443/v1/", true},
      {"other port", saved("approved", false, {"https://x.com"}), "https://x.com:8443/v1", false},
      {"empty list", saved("approved", false, {}), "https://x.com/v1", false},
      {"no origin", saved("approved", false, {"null"}), "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(am::access_allows(c.s, c.url), c.want) << c.what;
}

TEST_F(StateTest, LoadedAccessWithCapitalStatusAllowsNothing) {
  // A loaded capital status is kept as written, but it allows no endpoint.
  auto state = load_with(R"({"customAccess":"Approved","customAny":true})");
  EXPECT_EQ(state->custom_access(), "Approved");
  EXPECT_FALSE(state->endpoint_allowed("https://api.example.com/v1"));
}

TEST_F(StateTest, KeyLookupTakesTheOriginsItemThenTheSharedOne) {
  // key_for first tries the account for the URL's origin, then the shared account. The origin
  // ignores the path, host case and a written :443, but port 8443 is another origin. An empty
  // stored value is skipped, and a store that fails gives no key.
  auto state = load();
  EXPECT_EQ(state->key_for("https://api.x.com/v1"), std::nullopt);
  secret("custom-endpoint-key", "shared");
  EXPECT_EQ(state->key_for("https://api.x.com/v1"), "shared");
  secret("custom-endpoint-key:https://api.x.com", "own");
  // Same origin whatever the path and a written default port.
  EXPECT_EQ(state->key_for("https://API.x.com:443/other"), "own");
  EXPECT_EQ(state->key_for("https://api.x.com:8443/v1"), "shared");
  secret("custom-endpoint-key:https://api.x.com", "");  // an empty secret is no key
  EXPECT_EQ(state->key_for("https://api.x.com/v1"), "shared");
  EXPECT_EQ(load(std::make_shared<BrokenSecrets>())->key_for("https://api.x.com/v1"), std::nullopt);
}

TEST(NormalizeCustoms, GivesEveryEndpointItsOwnIdAndKeepsTheOrder) {
  // The first endpoint with an id keeps it. Empty and repeated ids get fresh, distinct hex ids,
  // and the order stays the same. custom mirrors the endpoint that active_custom names.
  am::Saved s;
  s.customs = {endpoint("a", "https://1.com"), endpoint("", "https://2.com"), endpoint("a", "https://3.com")};
  s.active_custom = "a";
  am::normalize_customs(s);
  ASSERT_EQ(s.customs.size(), 3u);
  EXPECT_EQ(s.customs[0].id, "a");
  EXPECT_TRUE(is_hex12(s.customs[1].id));
  EXPECT_TRUE(is_hex12(s.customs[2].id));
  EXPECT_NE(s.customs[1].id, s.customs[2].id);
  EXPECT_EQ(s.customs[2].base_url, "https://3.com");
  EXPECT_EQ(s.custom, s.customs[0]);

  am::Saved empty;
  empty.active_custom = "x";
  // With no endpoints, both active_custom and custom are cleared.
  am::normalize_customs(empty);
  EXPECT_EQ(empty.active_custom, std::nullopt);
  EXPECT_EQ(empty.custom, std::nullopt);
}

// ---- Resolving -------------------------------------------------------------------------

class ResolveTest : public StateTest {
 protected:
  // The configuration: qwen3 as the active local model with its settings, and endpoints e1 (effort
  // medium) and e2. The app defaults send hub to a local model, studio to zorvelle with effort
  // low, and ide to e2. Both origins are approved, and no source is set, which the NoChoice test
  // shows to behave as local.
  std::shared_ptr<am::ActiveModel> state;
  void SetUp() override {
    state = load_with(R"({
      "active": "qwen3",
      "settings": {"qwen3": {"contextLength": 8192, "thinking": true}},
      "customs": [{"id": "e1", "baseUrl": "https://api.one.com/v1", "model": "m1", "effort": "medium"},
                  {"id": "e2", "baseUrl": "https://api.two.com/v1", "model": "m2"}],
      "activeCustom": "e1",
      "appDefaults": {"hub": {"choice": {"kind": "local", "model": "llama3:latest"}},
                      "studio": {"choice": {"kind": "zorvelle", "id": "h1"}, "effort": "low"},
                      "ide": {"choice": {"kind": "custom", "id": "e2"}}},
      "customAccess": "approved", "customOrigins": ["https://api.one.com", "https://api.two.com"]})");
  }
  void set_source(am::Source src) {
    // Returning true from the update lambda keeps the edit.
    state->update([&](am::Saved& s) {
      s.source = src;
      return true;
    });
  }
  void withdraw_access() {
    // Any status other than "approved" withdraws access.
    state->update([](am::Saved& s) {
      s.custom_access = "revoked";
      return true;
    });
  }
};

TEST_F(ResolveTest, ExplicitChoiceBeatsTheAppDefault) {
  // The explicit choice of e2 wins over hub's local default.
  auto r = state->resolve("hub", am::Choice::custom("e2"), std::nullopt);
  auto* c = std::get_if<am::Resolved::Custom>(&r.value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pick, am::Choice::custom("e2"));
  EXPECT_EQ(c->endpoint.model, "m2");
}

TEST_F(ResolveTest, DefaultEffortGivesWayToTheRequests) {
  // Studio's stored effort "low" is used only when the request gives none.
  EXPECT_EQ(state->resolve("studio", std::nullopt, std::nullopt).value,
            (am::Resolved{am::Resolved::Zorvelle{"h1", "low"}}.value));
  EXPECT_EQ(state->resolve("studio", std::nullopt, "high").value,
            (am::Resolved{am::Resolved::Zorvelle{"h1", "high"}}.value));
}

TEST_F(ResolveTest, LocalAliasesFollowTheActiveModelWhateverTheSource) {
  // Even with the source custom, local choices resolve to local models. The active name, bare or
  // with ":latest", maps to "zorvelle/active". Any other name gets its own alias in lowercase with
  // the colon turned into a dash, so "Qwen3" is not the active model.
  set_source(am::Source::custom);
  struct Case {
    std::string name;
    std::string alias;
  } cases[] = {
      {"qwen3", "zorvelle/active"},
      {"qwen3:latest", "zorvelle/active"},
      {"qwen3:8b", "zorvelle/s-qwen3-8b"},
      {"Qwen3", "zorvelle/s-qwen3"},
  };
  for (const auto& c : cases) {
    auto r = state->resolve("x", am::Choice::local(c.name), "off");
    auto* l = std::get_if<am::Resolved::Local>(&r.value);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->alias, c.alias);
    EXPECT_EQ(l->model, c.name);
    EXPECT_EQ(l->effort, "off");
  }
  // The active model's own name, tagged differently, still carries its settings only by
  // exact name.
  auto r = state->resolve("x", am::Choice::local("qwen3"), std::nullopt);
  EXPECT_EQ(std::get<am::Resolved::Local>(r.value).settings.context_length, 8192u);
}

TEST_F(ResolveTest, OffKeepsTheEndpointsEffortAndOthersReplaceItInTheCopy) {
  // "off" or no effort keeps the endpoint's stored "medium", while another effort replaces it. The
  // change happens only in the resolved copy, as the check after the loop shows.
  struct Case {
    std::optional<std::string> effort;
    std::optional<std::string> want;
  } cases[] = {{"off", "medium"}, {std::nullopt, "medium"}, {"low", "low"}};
  for (const auto& c : cases) {
    auto r = state->resolve("x", am::Choice::custom("e1"), c.effort);
    EXPECT_EQ(std::get<am::Resolved::Custom>(r.value).endpoint.effort, c.want);
  }
  EXPECT_EQ(state->customs()[0].effort, "medium");
}

TEST_F(ResolveTest, RemovedIdIsRemovedEvenWithAccessToEverything) {
  // An id naming no endpoint resolves to Removed with the fixed message, even when access covers
  // any endpoint.
  state->update([](am::Saved& s) {
    s.custom_any = true;
    return true;
  });
  auto r = state->resolve("x", am::Choice::custom("gone"), std::nullopt);
  EXPECT_EQ(r.value, (am::Resolved{am::Resolved::Removed{std::string(am::kRemovedMessage)}}.value));
}

TEST_F(ResolveTest, WithdrawnAccessRefusesCustomOnlyRoads) {
  // With the source custom and access withdrawn, every road to an endpoint gives NotApproved: no
  // choice, an explicit custom choice, ide's default, and route(). Hub's local and studio's
  // zorvelle defaults still resolve.
  set_source(am::Source::custom);
  withdraw_access();
  EXPECT_TRUE(std::holds_alternative<am::Resolved::NotApproved>(state->resolve("x", std::nullopt, {}).value));
  EXPECT_TRUE(std::holds_alternative<am::Resolved::NotApproved>(
      state->resolve("x", am::Choice::custom("e2"), {}).value));
  EXPECT_TRUE(
      std::holds_alternative<am::Resolved::NotApproved>(state->resolve("ide", std::nullopt, {}).value));
  EXPECT_TRUE(std::holds_alternative<am::Route::NotApproved>(state->route().value));
  EXPECT_TRUE(std::holds_alternative<am::Resolved::Local>(state->resolve("hub", std::nullopt, {}).value));
  EXPECT_TRUE(
      std::holds_alternative<am::Resolved::Zorvelle>(state->resolve("studio", std::nullopt, {}).value));
}

TEST_F(ResolveTest, NoChoiceFollowsTheSource) {
  // With no choice and the default local source, the result is the active model under the active
  // alias, with the request's effort and its settings.
  auto r = state->resolve("x", std::nullopt, "high");
  auto* l = std::get_if<am::Resolved::Local>(&r.value);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->pick, std::nullopt);
  EXPECT_EQ(l->model, "qwen3");
  EXPECT_EQ(l->alias, "zorvelle/active");
  EXPECT_EQ(l->effort, "high");
  EXPECT_EQ(l->settings.context_length, 8192u);

  // With the source custom, the active endpoint e1 is used. "off" keeps its effort, and the key
  // comes from e1's origin account.
  set_source(am::Source::custom);
  secret("custom-endpoint-key:https://api.one.com", "k1");
  r = state->resolve("x", std::nullopt, "off");
  auto* c = std::get_if<am::Resolved::Custom>(&r.value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pick, std::nullopt);
  EXPECT_EQ(c->endpoint.id, "e1");
  EXPECT_EQ(c->endpoint.effort, "medium");
  EXPECT_EQ(c->key, "k1");
  // An endpoint without any key anywhere goes without one.
  r = state->resolve("x", am::Choice::custom("e2"), std::nullopt);
  EXPECT_EQ(std::get<am::Resolved::Custom>(r.value).key, std::nullopt);
}

TEST_F(StateTest, NothingChosenAndNothingActiveIsNoModel) {
  // With no active model and no endpoint, resolve gives NoModel and route() gives Nothing.
  auto state = load();
  EXPECT_TRUE(std::holds_alternative<am::Resolved::NoModel>(state->resolve("x", std::nullopt, {}).value));
  EXPECT_TRUE(std::holds_alternative<am::Route::Nothing>(state->route().value));
  // Source custom without an endpoint is nothing too.
  state->update([](am::Saved& s) {
    s.source = am::Source::custom;
    return true;
  });
  EXPECT_TRUE(std::holds_alternative<am::Resolved::NoModel>(state->resolve("x", std::nullopt, {}).value));
}

// ---- Local models and their settings -------------------------------------------------

TEST_F(StateTest, SettingsWithoutAnythingKnownAreTheDefaults) {
  // With no stored entry and no model facts, the settings are a 32768 window with thinking and
  // draft at their defaults.
  auto s = load()->settings_for("m");
  EXPECT_EQ(s, settings(32768));
}

TEST_F(StateTest, WindowIsLoweredToTheModelsLargestAndTheGpusLimit) {
  // The facts give big a largest window of 131072, and the GPU log gives a safe window of 16384.
  // Without a budget, the default 32768 stays, and a stored 262144 is cut to the largest. With a
  // budget, the safe window replaces the default. A stored 65536 is kept only with overLimit set,
  // and is otherwise lowered to 16384.
  write_file(dir / "model-info.json", kBigInfo);
  write_file(dir / "logs" / "ollama.log", kGpuLog);
  struct Case {
    const char* what;
    std::string settings;  // the entry of "big", or empty for none
    bool gpu;
    std::uint32_t want;
  } cases[] = {
      {"no entry, no budget", "", false, 32768},
      {"stored above the model's largest", R"({"contextLength":262144,"thinking":false})", false, 131072},
      {"no entry, budget", "", true, 16384},
      {"over-limit allowed two steps further", R"({"contextLength":65536,"thinking":false,"overLimit":true})",
       true, 65536},
      {"beyond the safe window without consent", R"({"contextLength":65536,"thinking":false})", true, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = load_with(c.settings.empty() ? "{}" : R"({"settings":{"big":)" + c.settings + "}}");
    if (c.gpu) {
      // The safe window exists only after refresh_gpu has read the log.
      state->refresh_gpu();
      ASSERT_EQ(state->safe_window("big"), 16384u);
    }
    EXPECT_EQ(state->settings_for("big").context_length, c.want);
  }
}

TEST_F(StateTest, OverLimitWithoutASafeWindowIsKeptAndNotReverted) {
  // With layout and weights null, no safe window can be derived. An over-limit 65536 is still cut
  // to the largest, 40960, but revert finds nothing to do and leaves the generation alone.
  write_file(dir / "model-info.json",
             R"({"m":{"canThink":false,"maxContext":40960,"layout":null,"weights":null}})");
  auto state = load_with(
      R"({"active":"m","settings":{"m":{"contextLength":65536,"thinking":true,"overLimit":true}}})");
  write_file(dir / "logs" / "ollama.log", kGpuLog);
  state->refresh_gpu();
  EXPECT_EQ(state->settings_for("m").context_length, 40960u);
  auto gen = state->applied_generation();
  EXPECT_FALSE(state->revert_over_limit());
  EXPECT_EQ(state->applied_generation(), gen);
}

TEST_F(StateTest, RevertTakesTheWindowBackToTheSafeOne) {
  // Revert sets the window to the safe 16384 and records reverted_from as 65536, with overLimit no
  // longer set. It clears the applied mark and writes the file. A second call has nothing left to
  // revert.
  write_file(dir / "model-info.json", kBigInfo);
  write_file(dir / "logs" / "ollama.log", kGpuLog);
  auto state = load_with(
      R"({"active":"big","settings":{"big":{"contextLength":65536,"thinking":true,"overLimit":true}}})");
  state->refresh_gpu();
  ASSERT_TRUE(state->mark_applied_if(state->applied_generation()));
  EXPECT_TRUE(state->revert_over_limit());
  EXPECT_FALSE(state->applied());
  EXPECT_EQ(load()->snapshot().settings.at("big"), settings(16384, true, false, 65536));
  EXPECT_FALSE(state->revert_over_limit());
}

TEST_F(StateTest, SetActiveStoresTheInstalledSpelling) {
  // "llama3" matches the installed "llama3:latest", and that spelling is stored. A name differing
  // only in case is not found, and active stays as it was. nullopt clears the choice.
  auto state = load();
  ASSERT_TRUE(state->set_active("llama3", {"qwen3:8b", "llama3:latest"}));
  EXPECT_EQ(state->active(), "llama3:latest");
  EXPECT_EQ(load()->active(), "llama3:latest");

  auto refused = state->set_active("Llama3:latest", {"llama3:latest"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This model is not on this computer. Download it first.");
  EXPECT_EQ(state->active(), "llama3:latest");

  ASSERT_TRUE(state->set_active(std::nullopt, {}));
  EXPECT_EQ(load()->active(), std::nullopt);
}

TEST_F(StateTest, ForgetUnsetsOnlyTheActiveModel) {
  // forget matches names as set_active does, so "llama3" forgets "llama3:latest". Forgetting
  // another model changes nothing and writes nothing, and the file stays the one-line text
  // load_with wrote. The model's settings entry is kept.
  auto state = load_with(
      R"({"active":"llama3:latest","settings":{"llama3:latest":{"contextLength":4096,"thinking":false}}})");
  ASSERT_TRUE(state->mark_applied_if(state->applied_generation()));
  state->forget("qwen3");
  EXPECT_TRUE(state->applied()) << "forgetting another model keeps the preparation";
  EXPECT_EQ(read_file(llm()).find('\n'), std::string::npos) << "and writes nothing";
  state->forget("llama3");
  EXPECT_EQ(state->active(), std::nullopt);
  EXPECT_FALSE(state->applied());
  EXPECT_EQ(load()->snapshot().settings.count("llama3:latest"), 1u);
}

TEST_F(StateTest, DisableDraftOnceThenNothingToDo) {
  // With no active model there is nothing to disable. After the first success, a second call finds
  // the draft already off. The stored 999999 window is kept because no model facts exist to cut
  // it.
  auto state = load();
  EXPECT_FALSE(state->disable_draft()) << "no active model";
  state = load_with(R"({"active":"m","settings":{"m":{"contextLength":999999,"thinking":true}}})");
  EXPECT_TRUE(state->disable_draft());
  EXPECT_FALSE(state->disable_draft());
  EXPECT_EQ(load()->snapshot().settings.at("m"), settings(999999, true, true));
}

TEST_F(StateTest, GpuBudgetSurvivesALogWithoutGpuLines) {
  // Without a log there is no budget. Once read, a budget survives a later log that has no GPU
  // lines.
  auto state = load();
  state->refresh_gpu();  // no log at all
  EXPECT_EQ(state->gpu_budget(), std::nullopt);
  write_file(dir / "logs" / "ollama.log", kGpuLog);
  state->refresh_gpu();
  auto budget = state->gpu_budget();
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->total, 24ull << 30);
  write_file(dir / "logs" / "ollama.log", "level=INFO msg=\"listening\"\n");
  state->refresh_gpu();
  EXPECT_EQ(state->gpu_budget(), budget);
}

// ---- What the runtime has prepared ---------------------------------------------------

TEST_F(StateTest, InvalidateForgetsEveryPreparedAlias) {
  // Aliases and the applied mark are taken at one generation. invalidate_applied clears all of
  // them together.
  auto state = load();
  auto gen = state->applied_generation();
  ASSERT_TRUE(state->add_applied_alias_if("zorvelle/s-a", gen));
  ASSERT_TRUE(state->add_applied_alias_if("zorvelle/s-b", gen));
  ASSERT_TRUE(state->mark_applied_if(gen));
  EXPECT_TRUE(state->is_applied_for("zorvelle/s-a"));
  EXPECT_FALSE(state->is_applied_for("zorvelle/s-c"));
  state->invalidate_applied();
  EXPECT_FALSE(state->applied());
  EXPECT_FALSE(state->is_applied_for("zorvelle/s-a"));
  EXPECT_FALSE(state->is_applied_for("zorvelle/s-b"));
}

TEST_F(StateTest, InvalidationDuringAPreparationLeavesItUnprepared) {
  // Any change moves the generation on. Marks and aliases taken at the older generation are
  // refused, so a preparation that raced a change leaves nothing marked.
  auto state = load();
  // A preparation reads the generation, the choice changes while it waits on the
  // runtime, and then the runtime says yes.
  auto gen = state->applied_generation();
  ASSERT_TRUE(state->set_active("m", {"m"}));
  EXPECT_FALSE(state->mark_applied_if(gen));
  EXPECT_FALSE(state->add_applied_alias_if("zorvelle/s-x", gen));
  EXPECT_FALSE(state->applied());
  EXPECT_FALSE(state->is_applied_for("zorvelle/s-x"));
  // The next preparation counts.
  EXPECT_TRUE(state->mark_applied_if(state->applied_generation()));
  EXPECT_TRUE(state->applied());
}
