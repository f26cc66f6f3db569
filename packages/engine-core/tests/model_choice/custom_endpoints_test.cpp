// Custom endpoints: the address check against a scripted name service, the endpoint keys
// in the keychain, and the account's access answers.
#include <engine_core/model_choice/address_check.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/model_choice/state.hpp>

#include <platform/secret_store.hpp>

#include "temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives one coroutine to completion on a private io_context and hands back its value; fut.get()
// rethrows anything the coroutine threw, so an exception inside the check fails the test instead
// of being lost.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  // use_future makes co_spawn return a std::future, but nothing runs the coroutine until ctx.run()
  // is called on this thread, so get() must come after run() or it would wait forever.
  auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

// Answers from a table and records what it was asked ("host:port").
struct ScriptedResolver {
  // Answers are keyed by the bare host name, so the port never changes which answer is given; a
  // host missing from the table gets the resolver error "Name or service not known".
  std::map<std::string, am::Result<std::vector<std::string>>> answers;
  // Held by shared_ptr so every resolver made by fn() appends to the one list the test reads
  // afterwards, even though each resolver holds its own copy of answers.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  // The returned resolver copies answers at the moment fn() is called, so editing answers later
  // does not change a resolver already handed out; each call records "host:port" before the
  // lookup.
  am::HostResolver fn() const {
    return [answers = answers, asked = asked](const std::string& host, std::uint16_t port) {
      asked->push_back(host + ":" + std::to_string(port));
      auto it = answers.find(host);
      if (it == answers.end())
        return am::Result<std::vector<std::string>>(std::unexpected("Name or service not known"));
      return it->second;
    };
  }
};

std::string advice() { return am::normalize_base_url("https://localhost").error(); }

}  // namespace

TEST(AddressCheck, RefusesTheFirstNonPublicAddressInTheResolversOrder) {
  ScriptedResolver dns;
  dns.answers = {
      {"api.provider.com", std::vector<std::string>{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"mixed.provider.com", std::vector<std::string>{"93.184.216.34", "10.0.0.5", "127.0.0.1"}},
      {"loop.provider.com", std::vector<std::string>{"127.0.0.1"}},
      {"mapped.provider.com", std::vector<std::string>{"::ffff:192.168.1.1"}},
      {"v6.provider.com", std::vector<std::string>{"0:0:0:0:0:0:0:1"}},
      {"empty.provider.com", std::vector<std::string>{}},
  };
  struct Case {
    const char* address;
    // Spelled as a std::string so it can be built by concatenating with advice().
    std::string error;  // empty: passes
  } cases[] = {
      {"https://api.provider.com/v1", ""},
      {"https://empty.provider.com", ""},
      {"https://mixed.provider.com/v1",
       "mixed.provider.com points to a local or network address (10.0.0.5). " + advice()},
      {"https://loop.provider.com",
       "loop.provider.com points to a local or network address (127.0.0.1). " + advice()},
      {"https://mapped.provider.com",
       "mapped.provider.com points to a local or network address (::ffff:192.168.1.1). " + advice()},
      {"https://v6.provider.com", "v6.provider.com points to a local or network address (::1). " + advice()},
      {"https://nowhere.provider.com", "Could not find nowhere.provider.com: Name or service not known"},
      {"http://api.provider.com", am::normalize_base_url("http://api.provider.com").error()},
      {"https://10.0.0.5/v1", am::normalize_base_url("https://10.0.0.5").error()},
      {"https://localhost", advice()},
  };
  for (const auto& c : cases) {
    // check_endpoint_host is awaited with the typed address and a resolver; its result is either
    // the checked endpoint or an error message.
    auto out = run(am::check_endpoint_host(c.address, dns.fn()));
    // A passing check is compared as the empty string, so one EXPECT_EQ covers both kinds of case.
    EXPECT_EQ(out ? "" : out.error(), c.error) << c.address;
  }
  // Addresses refused by their text never reach the name service.
  for (const auto& asked : *dns.asked) {
    // The literal-IP and localhost cases expect exactly the normalize_base_url error, and these
    // checks show that no recorded query mentions them, so they were refused without calling the
    // resolver.
    EXPECT_EQ(asked.find("10.0.0.5"), std::string::npos);
    EXPECT_EQ(asked.find("localhost"), std::string::npos);
  }
}

TEST(AddressCheck, AddressesThatCarryAnIPv4AddressAreJudgedByIt) {
  struct Case {
    const char* ip;
    bool passes;
  } cases[] = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"172.32.0.1", true},
      {"172.31.255.255", false},
      {"169.253.1.1", true},
      {"2606:4700::1111", true},
      {"fe80::1", false},
      {"fc00::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.1", false},
      {"64:ff9b::a00:1", false},    // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", true},   // NAT64 of 8.8.8.8
      {"64:ff9b:1::a00:1", false},  // local-use NAT64 prefix
      {"2002:7f00:1::", false},     // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", false},  // 6to4 of 192.168.1.1
      {"2002:808:808::", true},     // 6to4 of 8.8.8.8
      {"::7f00:1", false},          // IPv4-compatible 127.0.0.1
      {"::808:808", false},         // IPv4-compatible: deprecated, nothing public uses it
      // No endpoint answers on a group address.
      {"224.0.0.1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    // A fresh resolver for each case keeps one case's answer from being seen by another.
    ScriptedResolver dns;
    dns.answers = {{"api.provider.com", std::vector<std::string>{c.ip}}};
    auto out = run(am::check_endpoint_host("https://api.provider.com/v1", dns.fn()));
    EXPECT_EQ(bool(out), c.passes) << c.ip;
    if (!out)
      EXPECT_TRUE(out.error().starts_with("api.provider.com points to a local or network address (")) << out.error();
  }
}

// Surrounding spaces and trailing slashes are trimmed from base_url, which keeps the host's case,
// while host is lowercased and an explicit port is kept. Checking the normalized base_url again
// gives the same host and port, so normalizing twice changes nothing.
TEST(AddressCheck, TypedAndNormalFormsLeadToTheSameHostPortAndAddresses) {
  ScriptedResolver dns;
  dns.answers = {{"api.provider.com", std::vector<std::string>{"93.184.216.34"}}};
  auto typed = run(am::check_endpoint_host("  https://API.Provider.com:8443/v1// ", dns.fn()));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->base_url, "https://API.Provider.com:8443/v1");
  EXPECT_EQ(typed->host, "api.provider.com");
  EXPECT_EQ(typed->port, 8443);
  EXPECT_EQ(typed->addresses, std::vector<std::string>{"93.184.216.34"});
  auto again = run(am::check_endpoint_host(typed->base_url, dns.fn()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, typed->host);
  EXPECT_EQ(again->port, typed->port);
  auto plain = run(am::check_endpoint_host("https://api.provider.com", dns.fn()));
  ASSERT_TRUE(plain);
  // One query per check, sent with the lowercased host; the URL without a port is asked on 443,
  // the https default.
  EXPECT_EQ(*dns.asked, (std::vector<std::string>{"api.provider.com:8443", "api.provider.com:8443",
                                                  "api.provider.com:443"}));
}

// ---- The write side of the state ----------------------------------------------------

namespace {

// The in-memory keychain, with writes and deletes that fail on demand.
class Keychain final : public platform::SecretStore {
 public:
  // While set, set or remove returns "The keychain is locked" without touching inner; get never
  // fails on demand.
  bool fail_set = false;
  bool fail_remove = false;
  std::expected<std::string, std::string> get(const std::string& s, const std::string& a) override {
    return inner.get(s, a);
  }
  std::expected<void, std::string> set(const std::string& s, const std::string& a,
                                       const std::string& v) override {
    if (fail_set) return std::unexpected(std::string("The keychain is locked"));
    return inner.set(s, a, v);
  }
  std::expected<void, std::string> remove(const std::string& s, const std::string& a) override {
    if (fail_remove) return std::unexpected(std::string("The keychain is locked"));
    return inner.remove(s, a);
  }
  // Reads straight from inner under the fixed service name, so the fail flags never affect it, and
  // turns any lookup error into nullopt so tests can compare against optional strings.
  std::optional<std::string> key(const std::string& account) {
    auto v = inner.get("Zorvelle Engine", account);
    return v ? std::optional(*v) : std::nullopt;
  }
  // Holds the actual items; tests also write to it directly to plant items the state itself never
  // wrote.
  platform::MemorySecretStore inner;
};

// An approved answer whose anyEndpoint flag lets any origin be saved.
const json kAnyEndpoint = {{"status", "approved"}, {"anyEndpoint", true}};

// Each test gets its own temp folder, keychain, log and state. Members are initialized in
// declaration order, so dir, keys and log already exist when load() runs for state; moving state
// above them would hand load() unset members.
class Customs : public ::testing::Test {
 protected:
  fs::path dir = test_support::make_temp_dir("zorvelle-customs-");
  std::shared_ptr<Keychain> keys = std::make_shared<Keychain>();
  std::vector<std::string> log;
  std::shared_ptr<am::ActiveModel> state = load();

  ~Customs() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<am::ActiveModel> load() {
    am::Options o;
    o.dir = dir;
    o.secrets = keys;
    // Captures this, so every line the state logs lands in this fixture's log vector.
    o.log = [this](std::string_view line) { log.emplace_back(line); };
    return am::ActiveModel::load(std::move(o));
  }
  // The model is always "m"; a nullopt key means no key was entered.
  static am::CustomFields fields(std::string base, std::optional<std::string> key = std::nullopt) {
    am::CustomFields f;
    f.base_url = std::move(base);
    f.model = "m";
    f.api_key = std::move(key);
    return f;
  }
  // add defaults to true, so each call makes a new entry. A refused save is recorded with
  // EXPECT_TRUE instead of stopping the test, and "" is returned in its place.
  std::string save(std::string base, std::optional<std::string> key = std::nullopt, bool add = true) {
    auto id = state->set_custom(std::nullopt, add, fields(std::move(base), std::move(key)));
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }
  // The state persists its saved list to llm.json inside dir.
  std::string llm_json() const { return test_support::read_file(dir / "llm.json"); }
};

}  // namespace

// The key of an endpoint and the shared item both have to survive any removal whose file write
// cannot be done, and the list must still hold the entry. The file is put back after each attempt,
// so the final removal succeeds and deletes the origin's key.
TEST_F(Customs, AKeyStaysWhileTheRemovalOfItsEndpointCannotBeWritten) {
  state->set_custom_access(kAnyEndpoint);
  const auto id = save("https://api.provider.com/v1", "key-a");
  // Plants the shared fall-back item directly, as the state never writes it in this test.
  ASSERT_TRUE(keys->inner.set("Zorvelle Engine", "custom-endpoint-key", "shared"));
  const std::vector<std::pair<std::string, std::function<am::Changed<void>()>>> removals = {
      {"remove", [&] { return state->remove_custom(id); }},
      {"clear", [&] { return state->clear_custom(); }},
  };
  for (const auto& [what, removal] : removals) {
    SCOPED_TRACE(what);
    // Nothing can be renamed over a folder that holds something.
    fs::rename(dir / "llm.json", dir / "saved");
    // A non-empty folder now stands where llm.json was, so saving the file cannot replace it.
    fs::create_directories(dir / "llm.json" / "in-the-way");
    auto failed = removal();
    ASSERT_FALSE(failed);
    // unsaved marks that the change was refused because the file could not be written.
    EXPECT_TRUE(failed.error().unsaved);
    EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), "key-a");
    EXPECT_EQ(keys->key("custom-endpoint-key"), "shared");
    EXPECT_EQ(state->customs().size(), 1u);
    fs::remove_all(dir / "llm.json");
    // Restores the real file so the next removal and the final one start from the saved state.
    fs::rename(dir / "saved", dir / "llm.json");
  }
  ASSERT_TRUE(state->remove_custom(id));
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), std::nullopt);
}

// Keys are stored per origin as "custom-endpoint-key:" plus the origin, with the port only when it
// is not the default. The second URL's uppercase host and explicit 443 normalize to the first
// origin, so its key replaces key-a, while 8443 gets its own item. Keys are trimmed, and none
// reaches llm.json.
TEST_F(Customs, EndpointsOfOneOriginShareOneKeyUntilTheLastGoes) {
  state->set_custom_access(kAnyEndpoint);
  auto a = save("https://api.provider.com/v1", " key-a ");
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), "key-a");
  auto b = save("https://API.provider.com:443/other/", "key-b");
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), "key-b");
  auto c = save("https://api.provider.com:8443", "key-c");
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com:8443"), "key-c");
  EXPECT_EQ(llm_json().find("key-"), std::string::npos);

  // The origin item stays while b still uses that origin and goes with b, the last entry on it.
  state->remove_custom(a);
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), "key-b");
  state->remove_custom(b);
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com"), std::nullopt);
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com:8443"), "key-c");

  // A blank key deletes; the shared item is the fall-back, and clearing removes it too.
  save("https://api.provider.com:8443", "   ", false);
  EXPECT_EQ(keys->key("custom-endpoint-key:https://api.provider.com:8443"), std::nullopt);
  ASSERT_TRUE(keys->inner.set("Zorvelle Engine", "custom-endpoint-key", "shared"));
  // key_for falls back to the plain "custom-endpoint-key" item once the origin has no item of its
  // own.
  EXPECT_EQ(state->key_for("https://api.provider.com:8443"), "shared");
  state->clear_custom();
  EXPECT_EQ(keys->key("custom-endpoint-key"), std::nullopt);
  EXPECT_TRUE(state->customs().empty());
  EXPECT_EQ(state->source(), am::Source::local);
}

TEST_F(Customs, ARefusedSaveChangesNothing) {
  state->set_custom_access(
      json{{"status", "approved"},
       {"endpoints", {{{"origin", "https://ok.provider.com"}, {"status", "approved"}}}}});
  auto id = save("https://ok.provider.com", "old");
  auto before = state->snapshot();
  auto file = llm_json();
  struct Case {
    const char* name;
    std::optional<std::string> id;
    am::CustomFields fields;
    bool keychain_fails;
    std::string error;
  };
  // Starts from valid fields and applies one edit, so each case differs from a good save in a
  // single field.
  auto with = [](auto edit) {
    auto f = fields("https://ok.provider.com", "new");
    edit(f);
    return f;
  };
  // The error shows the trimmed effort value, as in " default " becoming default. A 201-character
  // model is refused, and the NUL key is built with an explicit length of 4 so the embedded zero
  // byte is kept.
  std::vector<Case> cases = {
      {"unapproved origin", std::nullopt, fields("https://other.provider.com", "new"), false,
       "This endpoint is not approved for your account. Each address needs its own approval: request it in "
       "Zorvelle Hub > Settings > Models > Your API."},
      {"http", std::nullopt, fields("http://ok.provider.com", "new"), false,
       am::normalize_base_url("http://ok.provider.com").error()},
      {"blank model", std::nullopt, with([](am::CustomFields& f) { f.model = "  "; }), false,
       "Enter the model name the endpoint expects."},
      {"long model", std::nullopt, with([](am::CustomFields& f) { f.model = std::string(201, 'm'); }), false,
       "Enter the model name the endpoint expects."},
      {"effort off", std::nullopt, with([](am::CustomFields& f) { f.effort = "off"; }), false,
       "Unknown effort level: off. Use low, medium, high, xhigh or max."},
      {"effort default", std::nullopt, with([](am::CustomFields& f) { f.effort = " default "; }), false,
       "Unknown effort level: default. Use low, medium, high, xhigh or max."},
      {"gone id", std::string("nope"), fields("https://ok.provider.com", "new"), false,
       "This saved model no longer exists. Reload the list."},
      {"key with a line break", std::nullopt, fields("https://ok.provider.com", "sk-1\r\nX-Evil: 1"), false,
       "The API key contains a line break or another control character. Paste the key again without it."},
      {"key with NUL", std::nullopt, fields("https://ok.provider.com", std::string("sk\0x", 4)), false,
       "The API key contains a line break or another control character. Paste the key again without it."},
      {"keychain refuses", std::nullopt, fields("https://ok.provider.com", "new"), true,
       "Could not store the API key: The keychain is locked"},
  };
  for (auto& c : cases) {
    // The keychain refuses only for this one call; resetting right after keeps later cases
    // unaffected.
    keys->fail_set = c.keychain_fails;
    auto out = state->set_custom(c.id, false, c.fields);
    keys->fail_set = false;
    EXPECT_EQ(out ? "" : out.error().message, c.error) << c.name;
    EXPECT_EQ(state->snapshot(), before) << c.name;
    EXPECT_EQ(llm_json(), file) << c.name;
    EXPECT_EQ(keys->key("custom-endpoint-key:https://ok.provider.com"), "old") << c.name;
  }
  // Without approved access nothing is saved either ("Approved" is not "approved").
  state->set_custom_access(json{{"status", "Approved"}, {"anyEndpoint", true}});
  // The status is compared case-sensitively, so this answer counts as not approved and even an
  // edit of an existing entry is refused.
  EXPECT_EQ(state->set_custom(id, false, fields("https://ok.provider.com")).error().message,
            "Custom endpoints need approved access. Request it first.");
}

// Context length is held between 4096 and 1048576 and defaults to 32768 when left out, so 1000
// becomes 4096 and 2000000 becomes 1048576. Effort is trimmed and an empty effort clears it. A
// save with no id and add false edits the current entry, keeping its id, in_account flag, effort
// and protocol.
TEST_F(Customs, SavedFieldsFollowTheirRules) {
  state->set_custom_access(kAnyEndpoint);
  auto f = fields("  https://api.provider.com/v1/ ");
  f.context_length = 1000;
  f.effort = " high ";
  f.protocol = am::Protocol::anthropic;
  auto first = state->set_custom(std::nullopt, false, f);
  ASSERT_TRUE(first);
  auto e = *state->custom();
  EXPECT_EQ(e.base_url, "https://api.provider.com/v1");
  EXPECT_EQ(e.context_length, 4096u);
  EXPECT_EQ(e.effort, "high");
  EXPECT_EQ(state->source(), am::Source::local);  // saving does not switch requests to it

  // An edit without context length, effort or protocol: 32768, the stored effort and protocol.
  auto edit = fields("https://api.provider.com/v1");
  state->set_in_account(*first, true);
  ASSERT_TRUE(state->set_custom(std::nullopt, false, edit));
  e = *state->custom();
  EXPECT_EQ(e.id, *first);
  EXPECT_EQ(e.context_length, 32768u);
  EXPECT_EQ(e.effort, "high");
  EXPECT_EQ(e.protocol, am::Protocol::anthropic);
  EXPECT_TRUE(e.in_account);
  edit.context_length = 2000000;
  edit.effort = "";
  // With an id given, that entry is the one updated even though add is true.
  ASSERT_TRUE(state->set_custom(*first, true, edit));
  EXPECT_EQ(state->custom()->context_length, 1048576u);
  EXPECT_EQ(state->custom()->effort, std::nullopt);

  // add: a second endpoint; the first stays active.
  auto second = state->set_custom(std::nullopt, true, fields("https://two.provider.com"));
  ASSERT_TRUE(second);
  EXPECT_EQ(state->customs().size(), 2u);
  EXPECT_EQ(state->custom()->id, *first);
  EXPECT_FALSE(state->customs()[1].in_account);
}

// Without a list or a flag, any is true. A list present with no boolean true flag gives false, and
// the text "true" does not count. Listed origins are kept only from objects with a text origin and
// status "approved", repeats included and in order. A status that is not text, or no answer at
// all, leaves the status empty.
TEST_F(Customs, AccessAnswers) {
  struct Case {
    const char* name;
    std::optional<json> answer;
    std::optional<std::string> status;
    bool any;
    std::vector<std::string> origins;
  } cases[] = {
      {"any endpoint", kAnyEndpoint, "approved", true, {}},
      {"empty list", json{{"status", "approved"}, {"endpoints", json::array()}}, "approved", false, {}},
      {"no list, no flag", json{{"status", "approved"}}, "approved", true, {}},
      {"flag as text, list present",
       json{{"status", "approved"}, {"anyEndpoint", "true"}, {"endpoints", json::array()}},
       "approved",
       false,
       {}},
      {"not an object", json::array(), std::nullopt, true, {}},
      {"status not text", json{{"status", 1}, {"anyEndpoint", false}}, std::nullopt, false, {}},
      {"elements filtered, repeats kept",
       json{{"status", "approved"},
            {"endpoints",
             {{{"origin", "https://a.com"}, {"status", "approved"}},
              {{"origin", "https://b.com"}, {"status", "pending"}},
              {{"status", "approved"}},
              7,
              {{"origin", 5}, {"status", "approved"}},
              {{"origin", "https://a.com"}, {"status", "approved"}}}}},
       "approved",
       false,
       {"https://a.com", "https://a.com"}},
      {"signed out", std::nullopt, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    // The same state takes every answer in turn, and each one replaces the last.
    state->set_custom_access(c.answer);
    auto s = state->snapshot();
    EXPECT_EQ(s.custom_access, c.status) << c.name;
    EXPECT_EQ(s.custom_any, c.any) << c.name;
    EXPECT_EQ(s.custom_origins, c.origins) << c.name;
  }
}

// Withdrawing approval for the active origin turns the source local, and giving it back does not
// switch it again; set_source has to. Signing out also turns it local but keeps the saved entry,
// and it stays local until access is approved again.
TEST_F(Customs, AWithdrawnApprovalTurnsTheSourceLocalAndItStaysSo) {
  json only_a = {{"status", "approved"},
                 {"endpoints", {{{"origin", "https://a.provider.com"}, {"status", "approved"}}}}};
  state->set_custom_access(only_a);
  auto a = save("https://a.provider.com/v1");
  ASSERT_TRUE(state->use_custom(a));
  EXPECT_EQ(state->source(), am::Source::custom);
  state->set_custom_access(json{{"status", "approved"}, {"endpoints", json::array()}});
  EXPECT_EQ(state->source(), am::Source::local);
  state->set_custom_access(only_a);
  EXPECT_EQ(state->source(), am::Source::local);
  ASSERT_TRUE(state->set_source(am::Source::custom));
  state->set_custom_access(std::nullopt);  // signed out
  EXPECT_EQ(state->source(), am::Source::local);
  EXPECT_EQ(state->customs().size(), 1u);
  EXPECT_TRUE(state->set_source(am::Source::local));
  EXPECT_EQ(state->set_source(am::Source::custom).error().message,
            "Custom endpoints need approved access. Request it first.");
}

// Removing the active entry moves activity to the next one, b, and keeps the source custom. The
// failed delete of a's key is logged once, naming the item but not the key text. Later removals,
// including an unknown id and entries never given a key, add no log line.
TEST_F(Customs, RemovingMovesTheActiveEndpointAndFailedDeletesAreLogged) {
  state->set_custom_access(kAnyEndpoint);
  auto a = save("https://a.provider.com", "ka");
  auto b = save("https://b.provider.com");
  auto c = save("https://c.provider.com");
  ASSERT_TRUE(state->use_custom(a));
  keys->fail_remove = true;
  state->remove_custom(a);
  EXPECT_EQ(state->custom()->id, b);
  EXPECT_EQ(state->source(), am::Source::custom);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("custom-endpoint-key:https://a.provider.com"), std::string::npos);
  EXPECT_EQ(log[0].find("ka"), std::string::npos);
  keys->fail_remove = false;
  state->remove_custom("unknown");
  state->remove_custom(b);
  state->remove_custom(c);
  EXPECT_EQ(state->source(), am::Source::local);
  EXPECT_EQ(state->custom(), std::nullopt);
  EXPECT_EQ(log.size(), 1u);  // items that were never there are not failures
}

// An explicit custom choice allows custom and a local one forbids it. With no choice, the app's
// default decides, and failing that the current source does: false while local, true once a custom
// endpoint is in use.
TEST_F(Customs, MayUseCustomAndAccountCopies) {
  state->set_custom_access(kAnyEndpoint);
  auto a = save("https://a.provider.com");
  EXPECT_FALSE(state->may_use_custom("app", std::nullopt));
  EXPECT_TRUE(state->may_use_custom("app", am::Choice::custom("x")));
  EXPECT_FALSE(state->may_use_custom("app", am::Choice::local("m")));
  // Sets bot's app default to a custom choice directly through update.
  state->update([](am::Saved& s) {
    s.app_defaults["bot"] = am::AppChoice{am::Choice::custom("x"), std::nullopt};
    return true;
  });
  EXPECT_TRUE(state->may_use_custom("bot", std::nullopt));
  EXPECT_FALSE(state->may_use_custom("bot", am::Choice::local("m")));
  ASSERT_TRUE(state->use_custom(a));
  EXPECT_TRUE(state->may_use_custom("app", std::nullopt));

  auto copy = state->account_copy(a);
  ASSERT_TRUE(copy);
  // a was saved without a key, so its copy carries an empty key; an unknown id gives no copy at
  // all.
  EXPECT_EQ(copy->key, "");
  EXPECT_EQ(state->account_copy("nope"), std::nullopt);
  state->set_in_account(a, true);
  EXPECT_TRUE(state->custom()->in_account);
}
