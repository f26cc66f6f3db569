/*
 * Tests `FlightPlan::validate` and the plan and trading helpers around it. `validate` runs on a
 * plan already read by `from_value` and checks rules in a fixed order. It returns the first
 * failing rule's user-facing message and also rewrites some members in place, trimming,
 * lowercasing, sorting and dropping duplicates. The helpers tested on their own cover folder
 * paths, secret references in step settings and wildcard file-name matching. They also cover
 * Telegram trigger matching, step lookup through nested branches, event and secret name rules, and
 * which hosts count as trading APIs for which HTTP methods.
 */
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/trading.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace engine_core::airdock;
using nlohmann::json;
using plan::FlightPlan;

// Allows two hosts, one of them a trading host, and one Telegram chat. The http and
// `telegram_send` cases depend on this allow list.
json rules_base() {
  return json{{"id", "gold"},
              {"name", "Gold"},
              {"permissions", {{"hosts", {"api.example.com", "api.binance.com"}}, {"telegram", {"team"}}}}};
}

// Returns an empty string for a valid plan, the `validate` message otherwise, or `read: ` plus the
// read error, so one comparison covers every case.
std::string validate(const json& body) {
  auto p = FlightPlan::from_value(body);
  if (!p) return "read: " + p.error();
  auto r = p->validate();
  return r ? "" : r.error();
}

// `b` is taken by value, so each call edits a copy and calls can be nested.
json with(json b, const char* key, json v) {
  b[key] = std::move(v);
  return b;
}
json trigger(json t) { return with(rules_base(), "triggers", json::array({std::move(t)})); }
json step(json s) { return with(rules_base(), "steps", json::array({std::move(s)})); }
// The step id is always `h`, which is why the expected messages name step "h".
json http(const char* url, const char* method = "GET") {
  return step(json{{"id", "h"}, {"type", "http"}, {"url", url}, {"method", method}});
}

const std::string kSystem =
    "Airdock does not watch system folders, app data or key folders. Pick a folder of your own files.";
const std::string kTemplate = "Step \"h\": the host must be written out, not filled in from a template.";

TEST(PlanValidate, RulesInOrderWithTheirMessages) {
  // Eleven triggers is one past the limit, and ten `bot_event` triggers sit exactly on it.
  json eleven = json::array();
  for (int k = 0; k < 11; ++k) eleven.push_back(json{{"type", "schedule"}});
  json ten = json::array();
  for (int k = 0; k < 10; ++k) ten.push_back(json{{"type", "bot_event"}, {"event", "gold.drop"}});
  json hosts = json::array();
  // 51 hosts is one past the cap of 50.
  for (int k = 0; k < 51; ++k) hosts.push_back("h" + std::to_string(k) + ".example.com");
  json many = json::array();
  for (int k = 0; k < 101; ++k) many.push_back(json{{"id", "s" + std::to_string(k)}, {"type", "notify"}});
  // The 101 steps fail whether flat or as children of one condition's `steps`, so nested steps
  // count toward the 100-step cap.
  json nested_many = json::array({json{{"id", "top"}, {"type", "condition"}, {"steps", many}}});
  struct Case {
    json body;
    std::string error;
  };
  // An empty name with a bad id reports the id, so the id rule runs before the name rule. An id
  // with a leading space is not trimmed. An empty `cron` counts as absent beside `every`. Chat
  // names are case-sensitive. `D:\` loses its trailing separator and then is no full path. In the
  // duplicate-id case, a number and a string inside `then` do not stop the read, and the nested id
  // still collides with its parent's. A user part in a URL gets the template message. An uppercase
  // host with a port still matches the allow list.
  const Case cases[] = {
      {with(rules_base(), "name", "   "), "Give the bot a name."},
      {with(with(rules_base(), "name", ""), "id", "Bad"),
       "The bot id may only use lowercase letters, digits, - and _ (at most 64)."},
      {with(rules_base(), "id", " gold"),
       "The bot id may only use lowercase letters, digits, - and _ (at most 64)."},
      {with(rules_base(), "triggers", eleven), "A bot can have at most 10 triggers."},
      {with(rules_base(), "triggers", ten), ""},
      {trigger({{"type", "schedule"}}),
       "A schedule needs either an interval (every) or a cron line, not both."},
      {trigger({{"type", "schedule"}, {"every", "15m"}, {"cron", ""}}), ""},
      {trigger({{"type", "telegram"}, {"chat", "Team"}}),
       "A Telegram trigger needs the name of an allowed chat, or * for any allowed chat."},
      {trigger({{"type", "telegram"}, {"chat", "*"}, {"command", "/start_now"}}), ""},
      {trigger({{"type", "telegram"}, {"chat", "*"}, {"command", "/x-y"}}),
       "A Telegram command starts with / and uses letters, digits and _, for example /price."},
      {trigger({{"type", "telegram"}, {"chat", "*"}, {"command", "price"}}),
       "A Telegram command starts with / and uses letters, digits and _, for example /price."},
      {trigger({{"type", "telegram"}, {"chat", "*"}, {"command", "/" + std::string(33, 'a')}}),
       "A Telegram command starts with / and uses letters, digits and _, for example /price."},
      {trigger({{"type", "folder"}, {"path", "/"}}),
       "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox."},
      // The trailing separator goes first, so a bare drive is no longer a full path.
      {trigger({{"type", "folder"}, {"path", "D:\\"}}),
       "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox."},
      {trigger({{"type", "folder"}, {"path", "C:\\Users\\me\\AppData\\Roaming\\x"}}), kSystem},
      {trigger({{"type", "folder"}, {"path", "/Users/me/.ssh"}}), kSystem},
      {trigger({{"type", "folder"}, {"path", "/System/Library"}}), kSystem},
      {trigger({{"type", "folder"}, {"path", "/Users/me/Library/Inbox"}, {"pattern", "*.PDF"}}), ""},
      {trigger({{"type", "folder"}, {"path", "/Users/me"}, {"pattern", "docs/*.pdf"}}),
       "A folder pattern is a file name with * or ?, for example *.pdf."},
      {trigger({{"type", "bot_event"}, {"event", "x"}, {"from", "gold"}}),
       "A bot cannot listen to its own events."},
      {trigger({{"type", "bot_event"}, {"event", "x"}, {"from", "Other"}}),
       "\"from\" must be the id of another bot."},
      {trigger({{"type", "bot_event"}, {"event", ".drop"}}),
       "An event name uses lowercase letters, digits, ., - and _, for example gold.drop."},
      {trigger({{"type", "bot_event"}, {"event", "gold."}}),
       "An event name uses lowercase letters, digits, ., - and _, for example gold.drop."},
      {with(rules_base(), "permissions", {{"hosts", json::array({"Example"})}}),
       "\"example\" is not a host name. Write only the host, for example api.example.com."},
      {with(rules_base(), "permissions", {{"hosts", hosts}}), "A bot can reach at most 50 hosts."},
      {with(rules_base(), "limits", {{"flightsPerDay", 0}}), "Flights per day must be between 1 and 1440."},
      {with(rules_base(), "limits", {{"tokensPerFlight", 999}}),
       "Tokens per flight must be between 1,000 and 500,000."},
      {with(rules_base(), "limits", {{"timeoutSec", 3601}}),
       "The flight timeout must be between 10 seconds and 1 hour."},
      {with(rules_base(), "steps", many), "A bot can have at most 100 steps."},
      {with(rules_base(), "steps", nested_many), "A bot can have at most 100 steps."},
      {with(rules_base(), "steps",
            json::array({json{{"id", "a"},
                              {"type", "condition"},
                              {"then", json::array({1, "x", json{{"id", "a"}, {"type", "notify"}}})}}})),
       "Two steps use the id \"a\"."},
      {step({{"id", "A"}, {"type", "notify"}}), "\"A\" is not a valid step id."},
      {step({{"id", "a"}, {"type", "nope"}}), "Step \"a\" has the unknown type \"nope\"."},
      {http("https://api.example.com/x", "fetch"), "Step \"h\" uses the unsupported method FETCH."},
      {http("https://user@api.example.com/x"), kTemplate},
      {http("https://{{secret.HOST}}/x"), kTemplate},
      {http("https://API.example.com:8443/x"), ""},
      {http("ftp://x"), "Step \"h\" needs a full http or https address."},
      {http("https://other.example.com/"),
       "Step \"h\" calls other.example.com, which is not on the bot's allow list."},
      {http("https://api.binance.com/order", "post"),
       "Step \"h\" sends POST to api.binance.com, a trading API. Airdock never places orders, so only GET "
       "requests "
       "for market data can go there."},
      {http("https://api.binance.com/ticker", "get"), ""},
      {step({{"id", "e"}, {"type", "emit"}, {"event", "Gold"}}),
       "Step \"e\" needs an event name like gold.drop."},
      {step({{"id", "m"}, {"type", "agent"}, {"model", "gpt"}}),
       "Step \"m\" uses an unknown model. Pick one in the step."},
      {step({{"id", "m"}, {"type", "agent"}, {"model", "local:llama3"}, {"effort", "huge"}}),
       "Step \"m\": Unknown effort: huge. Use off, low, medium, high, xhigh or max."},
      {step({{"id", "i"}, {"type", "image"}, {"prompt", " "}}),
       "Step \"i\" needs a description of the image."},
      {step({{"id", "i"}, {"type", "image"}, {"prompt", "sun"}, {"width", 2048}}), ""},
      {step({{"id", "i"}, {"type", "image"}, {"prompt", "sun"}, {"width", 2049}}),
       "Step \"i\": the image width must be between 256 and 2048 pixels."},
      {step({{"id", "i"}, {"type", "image"}, {"prompt", "sun"}, {"height", 512.5}}),
       "Step \"i\": the image height must be between 256 and 2048 pixels."},
      {step({{"id", "k"}, {"type", "knowledge"}, {"query", "q"}, {"top", 0}}),
       "Step \"k\": the number of results must be between 1 and 10."},
      {step({{"id", "t"}, {"type", "telegram_send"}, {"chat", "reply"}}),
       "Step \"t\" sends to a Telegram chat that is not on the bot's allow list."},
      {with(step({{"id", "t"}, {"type", "telegram_send"}, {"chat", "reply"}}), "triggers",
            json::array({json{{"type", "telegram"}, {"chat", "*"}}})),
       ""},
      {with(rules_base(), "steps",
            json::array(
                {json{{"id", "t"}, {"type", "telegram_send"}, {"chat", "team"}, {"photo", " pic "}},
                 json{{"id", "c"},
                      {"type", "condition"},
                      {"else", json::array({json{{"id", "pic"}, {"type", "image"}, {"prompt", "p"}}})}}})),
       ""},
      {step({{"id", "t"}, {"type", "telegram_send"}, {"chat", "team"}, {"photo", "t"}}),
       "Step \"t\" sends a photo from \"t\", which is not an image step in this bot."},
      {step({{"id", "n"}, {"type", "notify"}, {"text", "{{secret.}}"}}),
       "\"{{secret.}}\" is not a valid secret name. Use capitals, digits and _, for example API_KEY."},
      {step({{"id", "n"}, {"type", "notify"}, {"text", "{{secret.api_key}}"}}),
       "\"{{secret.api_key}}\" is not a valid secret name. Use capitals, digits and _, for example API_KEY."},
      {step({{"id", "n"}, {"type", "notify"}, {"text", "{{secret.bad"}}), ""},
  };
  // The table also shows several other results. POST to the trading host is refused while a
  // lowercase `get` passes. A `telegram_send` to `reply` is allowed once a trigger accepts any
  // chat. A photo source is trimmed and found in a later condition's `else` branch. An unclosed
  // secret reference is ignored, not refused. A width of 2048 passes, while 2049 and a fractional
  // height fail.
  for (const auto& c : cases) EXPECT_EQ(validate(c.body), c.error) << c.body.dump();
}

TEST(PlanValidate, NormalisesInPlace) {
  json b = rules_base();
  // The name starts with two spaces, then 99 `n`s and a two-byte character; after trimming it is
  // cut to its first 80 characters.
  b["name"] = "  " + std::string(99, 'n') + "\xC3\xA9";
  // Spaces around `*` are trimmed, a blank command becomes no command, and the folder path loses
  // its trailing backslash.
  b["triggers"] = json::array({json{{"type", "telegram"}, {"chat", " * "}, {"command", "  "}},
                               json{{"type", "folder"}, {"path", "C:\\Users\\me\\Inbox\\"}}});
  // Hosts are trimmed, lowercased and deduplicated. Chats are trimmed, with empties dropped,
  // duplicates removed and the rest sorted.
  b["permissions"] = {{"hosts", {" API.Example.com ", "api.example.com"}},
                      {"telegram", {" b", "a", "", "b"}}};
  auto p = FlightPlan::from_value(b);
  // `validate` changes the plan it is called on, so the checks below read the rewritten `p`.
  ASSERT_TRUE(p->validate());
  EXPECT_EQ(p->name, std::string(80, 'n'));
  const auto& tg = std::get<plan::TelegramTrigger>(p->triggers[0].kind);
  EXPECT_EQ(tg.chat, "*");
  EXPECT_FALSE(tg.command);
  EXPECT_EQ(std::get<plan::FolderTrigger>(p->triggers[1].kind).path, "C:\\Users\\me\\Inbox");
  EXPECT_EQ(p->permissions.hosts, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(p->permissions.telegram, (std::vector<std::string>{"a", "b"}));
}

TEST(PlanHelpers, FolderAllowed) {
  struct Case {
    const char* path;
    std::string error;
  };
  // Whole drives include bare drive letters, a server name with no share, and `/Users`. Empty and
  // relative paths are not full paths, while a folder inside a share passes. A path with a `..`
  // segment and the `.zorvelle` folder both get the system-folder message.
  const Case cases[] = {
      {"D:\\", "Pick a folder, not a whole drive."},
      {"\\\\server", "Pick a folder, not a whole drive."},
      {"/Users", "Pick a folder, not a whole drive."},
      {"", "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox."},
      {"Users/me", "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox."},
      {"\\\\server\\share\\docs", ""},
      {"C:\\Windows\\Temp", kSystem},
      {"/Users/me/../etc", kSystem},
      {"/Users/me/.zorvelle/x", kSystem},
      {"C:\\Users\\me\\Inbox", ""},
  };
  for (const auto& c : cases) {
    auto r = plan::folder_allowed(c.path);
    // An empty string stands for success so that success and messages compare alike.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.path;
  }
}

TEST(PlanHelpers, SecretReferences) {
  // References are found inside nested arrays and object values, and spaces inside the braces or
  // after `secret.` are tolerated. The `{{Secret.NOPE}}` key, the non-secret template and the
  // unclosed reference yield nothing.
  json b = step({{"id", "n"},
                 {"type", "notify"},
                 {"a", json::array({"{{ secret.API_KEY }}",
                                    json{{"{{Secret.NOPE}}", "{{secret. TOKEN}} and {{secret.X}}"}}})},
                 {"b", "{{ not a secret }} {{secret.Y"}});
  auto p = FlightPlan::from_value(b);
  EXPECT_EQ(plan::secret_refs(*p), (std::set<std::string>{"API_KEY", "TOKEN", "X"}));
}

TEST(PlanHelpers, NameMatches) {
  struct Case {
    const char* pattern;
    std::string name;
    bool match;
  };
  // Matching ignores case, and `?` takes one character, not one byte, so it matches the two-byte
  // character. `*` may match nothing, but `?` needs one character.
  const Case cases[] = {
      {"*.pdf", "Report.PDF", true},
      {"a?c", "abbc", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"*", "", true},
      {"?", "", false},
      {"*a*b", "xxaxxbxb", true},
      {"report-*.csv", "report-1.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan::name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // Thirty stars against a long name that almost matches: plain backtracking would not finish.
  std::string pattern;
  // The all-`a` name has no `b`, so it fails. Appending `bxc` lets `*b` take the `b`, `?` the `x`,
  // and `c` the final `c`.
  for (int k = 0; k < 30; ++k) pattern += "*a";
  pattern += "*b";  // 62 bytes
  pattern += "?c";  // 64 bytes
  EXPECT_FALSE(plan::name_matches(pattern, std::string(4000, 'a')));
  EXPECT_TRUE(plan::name_matches(pattern, std::string(4000, 'a') + "bxc"));
}

TEST(PlanHelpers, TelegramMatch) {
  // Commands match ignoring case. An `@` suffix must name this bot, ignoring case. `/prices` is
  // not `/price`. Leading non-ASCII whitespace before the command is skipped.
  json b = trigger({{"type", "telegram"}, {"chat", "team"}, {"command", "/price"}});
  auto p = FlightPlan::from_value(b);
  struct Case {
    const char* chat;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"team", "/PRICE gold", true},
      {"team", "/price@MyBot", true},
      {"team", "/price@otherbot", false},
      {"team", "/prices", false},
      {"other", "/price", false},
      {"team", "  ", false},
      {"team", "\xE2\x80\x83/price x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(p->telegram_match(c.chat, c.text, "mybot"), c.match) << c.text;
  // A `*` chat with no command matches any chat, even with empty text.
  auto any = FlightPlan::from_value(trigger({{"type", "telegram"}, {"chat", "*"}}));
  EXPECT_TRUE(any->telegram_match("anything", "", "mybot"));
}

TEST(PlanHelpers, FoldersFindStepAndTelegramSend) {
  json b = with(rules_base(), "triggers",
                json::array({json{{"type", "folder"}, {"path", "/Users/me/In"}},
                             json{{"type", "folder"}, {"path", "/Users/me/Docs"}, {"pattern", "*.pdf"}}}));
  // `c` holds `x` in `then` and `d` in `steps`, and `d` holds `t` in `else`. Finding `t` from `c`
  // shows the lookup descends through all three kinds of branch.
  b["steps"] = json::array(
      {json{{"id", "c"},
            {"type", "condition"},
            {"then", json::array({json{{"id", "x"}, {"type", "notify"}}})},
            {"steps",
             json::array({json{{"id", "d"},
                               {"type", "condition"},
                               {"else", json::array({json{{"id", "t"}, {"type", "telegram_send"}}})}}})}}});
  auto p = FlightPlan::from_value(b);
  // Each folder trigger gives its path and its pattern, with `*` when no pattern was given.
  EXPECT_EQ(p->folders(), (std::vector<std::pair<std::string, std::string>>{{"/Users/me/In", "*"},
                                                                            {"/Users/me/Docs", "*.pdf"}}));
  EXPECT_EQ(plan::find_step(p->steps[0], "t")->type, "telegram_send");
  EXPECT_FALSE(plan::find_step(p->steps[0], "zz"));
  EXPECT_TRUE(plan::step_uses_telegram_send(p->steps[0]));
  // `nested_steps(c)[0]` is `x`, so `then` steps come before `steps` in that order, and `x` uses
  // no Telegram send.
  EXPECT_FALSE(plan::step_uses_telegram_send(plan::nested_steps(p->steps[0])[0]));
}

TEST(PlanHelpers, NamesAndTradingHosts) {
  EXPECT_TRUE(plan::valid_event("gold.drop"));
  EXPECT_FALSE(plan::valid_event(std::string(65, 'a')));
  EXPECT_TRUE(plan::valid_secret_name("API_KEY2"));
  EXPECT_FALSE(plan::valid_secret_name("2KEY"));
  struct Case {
    const char* host;
    bool trading;
  };
  // A host is a trading host if it is a listed domain or a subdomain of one on a label boundary,
  // ignoring case, surrounding spaces and trailing dots. A name that only contains a listed
  // domain, or has it as a prefix, is not.
  const Case cases[] = {{"binance.com", true},    {"BINANCE.COM.", true},     {"api.binance.com", true},
                        {"a.b.kraken.com", true}, {"notbinance.com", false},  {"binance.com.evil.org", false},
                        {"example.com", false},   {" api.oanda.com.. ", true}};
  for (const auto& c : cases) EXPECT_EQ(trading::is_trading_host(c.host), c.trading) << c.host;
  // HEAD is allowed on a trading host and an empty method is not. A host that is not a trading
  // host allows any method.
  EXPECT_TRUE(trading::method_allowed("api.kraken.com", "head"));
  EXPECT_FALSE(trading::method_allowed("api.kraken.com", ""));
  EXPECT_TRUE(trading::method_allowed("example.com", "DELETE"));
  // Putting `DOMAINS` into a set checks that it holds no duplicate entries.
  std::set<std::string_view> distinct(trading::DOMAINS.begin(), trading::DOMAINS.end());
  EXPECT_EQ(distinct.size(), trading::DOMAINS.size());
}

}  // namespace
