// Telegram through the real engine: connecting a bot by its token, the chats that write to
// it, and the flights their messages start, against a fake Bot API on loopback.
#include <engine_core/airdock/flights.hpp>
#include <engine_core/airdock/plan.hpp>

#include <airdock_fixture.hpp>
#include <fake_http_server.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using nlohmann::json;
using namespace test_support;

// The token the tests connect with; `me_for` keys its `getMe` answer by this exact text, so the
// engine must send it unchanged in the request path.
const std::string kToken = "123456:ABCdef-ghi_jkl0123";
// A second bot's token, for checking that connecting another bot starts with no chats and offset
// 0.
const std::string kOtherToken = "654321:ZYXwvu-tsr_qpo9876";
// Event kind sent each time the Telegram view changes; its data equals the body the matching
// request answered.
const std::string kChanged = "airdock.telegram.changed";
// Event kind sent when the vault gains or loses the stored token's name.
const std::string kVaultChanged = "airdock.vault.changed";
// Compared whole against the engine's error body, so it must match the engine's wording character
// for character.
const std::string kBadForm =
    "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF…";
// Expected message when a chat alias is refused, both for uppercase letters and for an overlong
// alias.
const std::string kBadAlias = "The chat name may only use lowercase letters, digits, - and _.";

// Wraps `result` in the Bot API's success envelope `{"ok":true,"result":...}` with status 200.
FakeResponse ok(json result) { return FakeResponse::text(200, json{{"ok", true}, {"result", std::move(result)}}.dump()); }
// Builds a `getMe` answer; the test reads `username` and `first_name` back as the view's
// `username` and `name`.
FakeResponse me(const std::string& username, const std::string& first_name) {
  return ok({{"id", 1}, {"is_bot", true}, {"first_name", first_name}, {"username", username}});
}

// The Bot API: "getMe" answers per token; "getUpdates" answers what the test scripted, in
// order, and otherwise holds the long poll until the test scripts the next answer.
class FakeTelegram {
 public:
  // Every request the server gets goes through `answer`, which works out the reply from the shared
  // state under `mu_`.
  FakeTelegram() {
    server_.fallback([this](const FakeRequest& r) { return answer(r); });
  }
  // Opens the current gate so a poll still held gets its empty batch before the server is torn
  // down.
  ~FakeTelegram() { gate()->open(); }

  // The server's base URL; `start_engine` hands it to the engine as `ZORVELLE_TELEGRAM_API`.
  std::string base() const { return server_.url(""); }
  // Keyed by the full request path `/bot<token>/getMe`; `insert_or_assign` lets a later call
  // replace the answer for the same token.
  void me_for(const std::string& token, FakeResponse res) {
    std::lock_guard g(mu_);
    me_.insert_or_assign("/bot" + token + "/getMe", std::move(res));
  }
  // The next poll's answer; a poll held meanwhile ends first with an empty batch.
  void then(FakeResponse res) {
    // A poll that is held was given the gate current at the time it arrived, so opening that gate
    // releases exactly that poll.
    std::shared_ptr<FakeGate> held;
    {
      std::lock_guard g(mu_);
      scripted_.push_back(std::move(res));
      // New polls hold on a fresh gate from here on, while the old gate is handed out to be
      // opened.
      held = std::exchange(gate_, std::make_shared<FakeGate>());
    }
    // Opened after the lock is released; the released poll answers with its empty batch and the
    // engine's next poll takes the scripted answer.
    held->open();
  }
  // Scripts `res` and waits until the engine took it and began its next poll: whatever
  // the answer made the engine do is done by then.
  void deliver(FakeResponse res) {
    // Scripting releases any held poll, so the engine's following poll is the one that takes
    // `res`.
    then(std::move(res));
    std::unique_lock g(mu_);
    // `scripted_` empty means the engine took the answer; `polls_ > taken_` means it polled again
    // afterwards, e.g. poll 3 took it (`taken_` = 3), so this waits for poll 4. If 30 seconds
    // pass, the test fails here.
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(30), [&] { return scripted_.empty() && polls_ > taken_; }))
        << "the engine did not poll again";
  }
  // A bare batch is sent as a successful `getUpdates` answer.
  void deliver(json batch) { deliver(ok(std::move(batch))); }
  // Waits for the `n`th poll (answered or held) and gives its request.
  FakeRequest poll(std::size_t n) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(30), [&] { return polls_ >= n; }))
      throw std::runtime_error("no poll " + std::to_string(n));
    // Copied out under the lock, since `answer` appends to this vector on the server's side.
    return poll_requests_[n - 1];
  }
  std::size_t poll_count() const {
    std::lock_guard g(mu_);
    return polls_;
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  // Takes a copy of the shared pointer under the lock, so the gate outlives a concurrent swap in
  // `then`.
  std::shared_ptr<FakeGate> gate() {
    std::lock_guard g(mu_);
    return gate_;
  }
  // Called from the server's side, in parallel with the test thread, so everything it touches is
  // guarded by `mu_`.
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard g(mu_);
    // Every path other than `getUpdates` is looked up in `me_`; an unknown token gets the Bot
    // API's 404 error shape.
    if (!r.path.ends_with("/getUpdates")) {
      auto found = me_.find(r.path);
      if (found != me_.end()) return found->second;
      return FakeResponse::text(404, R"({"ok":false,"error_code":404,"description":"Not Found"})");
    }
    // Each poll is counted and recorded before it is answered, so `poll(n)` also sees polls that
    // end up held.
    ++polls_;
    poll_requests_.push_back(r);
    cv_.notify_all();
    if (!scripted_.empty()) {
      auto res = std::move(scripted_.front());
      scripted_.pop_front();
      // Marks which poll took the scripted answer; `deliver` waits for a poll after this one.
      taken_ = polls_;
      return res;
    }
    // With nothing scripted, the poll gets an empty batch that is held until the current gate
    // opens, standing in for a long poll.
    auto held = FakeResponse::text(200, R"({"ok":true,"result":[]})");
    held.release = gate_;
    held.hold_head = true;
    return held;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Number of `getUpdates` requests seen so far, answered or held.
  std::size_t polls_ = 0;
  // Number of the poll that last took a scripted answer.
  std::size_t taken_ = 0;
  std::vector<FakeRequest> poll_requests_;
  std::deque<FakeResponse> scripted_;
  std::map<std::string, FakeResponse> me_;
  // Replaced by `then` each time an answer is scripted; only the latest gate holds new polls.
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
  // Declared last, so it is destroyed first while the mutex, maps and queue its handler uses still
  // exist.
  FakeHttpServer server_;
};

// Builds a group-message update whose `message_id` equals `id`; `date` is in seconds, as Telegram
// sends it.
json update(std::int64_t id, std::int64_t chat, const std::string& title, const std::string& text,
            std::int64_t date) {
  return {{"update_id", id},
          {"message",
           {{"message_id", id},
            {"date", date},
            {"text", text},
            {"chat", {{"id", chat}, {"type", "group"}, {"title", title}}},
            {"from", {{"first_name", "Ann"}, {"username", "ann"}}}}}};
}

// Current Unix time in whole seconds, the unit of a message's `date`.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AirdockTelegramE2e : public ::testing::Test {
 protected:
  // The engine is stopped before its home folder is removed.
  ~AirdockTelegramE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }
  // Callers may add variables such as a runner path; the API base and pause are always set,
  // overriding any given values.
  void start_engine(std::map<std::string, std::string> env = {}) {
    env["ZORVELLE_TELEGRAM_API"] = telegram_.base();
    env["ZORVELLE_TEST_TELEGRAM_PAUSE_MS"] = "20";
    engine_ = std::make_unique<RunningEngine>(home_, std::move(env));
    events_ = std::make_unique<EventReader>(*engine_);
  }
  HttpResponse connect(const std::string& token) const {
    return engine_->call("PUT", "/engine/v1/airdock/connections/telegram", json{{"token", token}}.dump());
  }
  HttpResponse decide(const std::string& id, const std::string& body) const {
    return engine_->call("POST", "/engine/v1/airdock/connections/telegram/chats/" + id, body);
  }
  json view() const { return json::parse(engine_->call("GET", "/engine/v1/airdock/connections").body); }
  // Gives an empty string while the secret store file does not exist, so `find` checks work before
  // anything is stored.
  std::string secrets() const {
    auto file = home_ / ".local/share/zorvelle-secrets/secrets.json";
    return fs::exists(file) ? read_file(file) : std::string();
  }
  std::string vault_index() const {
    auto file = airdock_ / "vault.json";
    return fs::exists(file) ? read_file(file) : std::string();
  }
  // Counts whole log lines ending in `line`: it needs the space before and the newline after, and
  // each search resumes one character past the last hit.
  std::size_t log_count(const std::string& line) const {
    const std::string text = engine_log(home_);
    std::size_t n = 0;
    for (auto at = text.find(" " + line + "\n"); at != std::string::npos; at = text.find(" " + line + "\n", at + 1))
      ++n;
    return n;
  }
  // With `ec`, a missing flights folder yields an empty list instead of throwing.
  std::vector<ad::flights::Flight> flights_of(const std::string& bot) const {
    std::vector<ad::flights::Flight> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(airdock_ / "flights" / bot, ec))
      if (entry.path().extension() == ".json") out.push_back(ad::read_flight_record(entry.path()).value());
    return out;
  }

  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  FakeTelegram telegram_;
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<EventReader> events_;
};

TEST_F(AirdockTelegramE2e, ConnectingChecksTheTokenAndChatsWaitForTheUsersWord) {
  start_engine();
  // Before any connect, the view names Telegram with null.
  EXPECT_EQ(view(), (json{{"telegram", nullptr}}));

  const auto studio = register_client(home_, "studio");
  auto refused = engine_->call_as(studio, "PUT", "/engine/v1/airdock/connections/telegram",
                                  json{{"token", kToken}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("airdock_only", "Only Zorvelle Airdock and the Hub can do this."));
  auto malformed = engine_->call_as(studio, "PUT", "/engine/v1/airdock/connections/telegram", "not json");
  EXPECT_EQ(malformed.status, 400);
  // Unparseable JSON is refused before the Airdock handler runs, so the body is not the handler's
  // JSON error.
  EXPECT_FALSE(malformed.body.starts_with("{")) << "the framework answers first";

  for (const std::string& token : {std::string("123456789012345678:"), std::string(30, 'x'),
                                  std::string("123456:ABC def-ghi_jkl0123")}) {
    auto r = connect(token);
    EXPECT_EQ(r.status, 400) << token;
    EXPECT_EQ(r.body, error_body("invalid_token", kBadForm)) << token;
  }
  EXPECT_TRUE(telegram_.requests().empty());

  const std::string refused_token = "111111:refusedREFUSEDrefused";
  const std::string silent_token = "222222:silentSILENTsilentSILENT";
  telegram_.me_for(refused_token,
                   FakeResponse::text(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
  // This token's `getMe` connection closes without any answer, which the engine reports as 502.
  telegram_.me_for(silent_token, FakeResponse::close_without_answer());
  EXPECT_EQ(connect(refused_token).body,
            error_body("invalid_token", "Telegram did not accept this token. Copy it again from BotFather."));
  auto silent = connect(silent_token);
  EXPECT_EQ(silent.status, 502);
  auto silent_error = json::parse(silent.body)["error"];
  EXPECT_EQ(silent_error["code"], "telegram_unreachable");
  EXPECT_TRUE(silent_error["message"].get<std::string>().starts_with("Telegram did not answer: ")) << silent.body;
  // The error message must not echo the token.
  EXPECT_EQ(silent.body.find(silent_token), std::string::npos);
  EXPECT_EQ(view(), (json{{"telegram", nullptr}}));
  // Neither failed connect leaves the token's name in the vault or any token in the secret store.
  EXPECT_EQ(vault_index().find("TELEGRAM_BOT_TOKEN"), std::string::npos);
  EXPECT_EQ(secrets().find("ABC"), std::string::npos);
  EXPECT_EQ(secrets().find(silent_token), std::string::npos);
  EXPECT_EQ(secrets().find(refused_token), std::string::npos);

  telegram_.me_for(kToken, me("gold_bot", "Gold"));
  // Whitespace around the token is trimmed: the `getMe` path carries the bare token.
  auto connected = connect("  \n " + kToken + " \r\n");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(telegram_.requests().back().path, "/bot" + kToken + "/getMe");
  auto answer = json::parse(connected.body);
  auto& state = answer["telegram"];
  EXPECT_EQ(state["username"], "gold_bot");
  EXPECT_EQ(state["name"], "Gold");
  EXPECT_EQ(state["chats"], json::array());
  EXPECT_EQ(state["offset"], 0);
  EXPECT_FALSE(state.contains("error"));
  // The vault index lists the secret's name only; the token itself lives in the secret store.
  EXPECT_NE(vault_index().find("TELEGRAM_BOT_TOKEN"), std::string::npos);
  EXPECT_EQ(vault_index().find(kToken), std::string::npos);
  EXPECT_NE(secrets().find(kToken), std::string::npos);
  // The view-changed event comes before the vault event, and its data equals the connect answer.
  auto first = events_->next_of({kChanged, kVaultChanged});
  auto second = events_->next_of({kChanged, kVaultChanged});
  EXPECT_EQ(first.kind, kChanged);
  EXPECT_EQ(first.data, answer);
  EXPECT_EQ(second.kind, kVaultChanged);
  EXPECT_EQ(second.data, (json{{"name", "TELEGRAM_BOT_TOKEN"}}));
  EXPECT_EQ(log_count("airdock: Telegram connected as @gold_bot"), 1u);

  // Nobody would use a message: no bot listens and the Airdock app is closed.
  EXPECT_EQ(telegram_.poll_count(), 0u);
  // Opening the Airdock app's event stream is enough to start polling.
  EventReader airdock_app(*engine_, register_client(home_, "airdock"));
  EXPECT_EQ(telegram_.poll(1).body, R"({"allowed_updates":["message"],"offset":0,"timeout":25})");

  // Update 11 has no message and makes no chat; the highest id is 15, so the next poll asks from
  // offset 16.
  telegram_.deliver(json::array({update(10, -100123, "Family Chat", "hello", now_secs()),
                                 {{"update_id", 11}},
                                 update(15, 42, "Ann", "hi", now_secs())}));
  EXPECT_NE(telegram_.poll(telegram_.poll_count()).body.find(R"("offset":16)"), std::string::npos);
  // The offset is saved to disk as well, so it persists beyond the running engine.
  EXPECT_EQ(json::parse(read_file(airdock_ / "connections" / "telegram.json"))["offset"], 16);
  // Each new chat: its own event, then the changed view.
  std::vector<EngineEvent> told;
  // Two chats give four events: chat, view, chat, view.
  for (int i = 0; i < 4; ++i) told.push_back(events_->next_of({"airdock.telegram.chat", kChanged}));
  EXPECT_EQ(told[0].kind, "airdock.telegram.chat");
  // The alias comes from the chat title: "Family Chat" becomes "family-chat".
  EXPECT_EQ(told[0].data["alias"], "family-chat");
  EXPECT_EQ(told[0].data["state"], "pending");
  EXPECT_EQ(told[0].data["firstText"], "hello");
  EXPECT_EQ(told[1].kind, kChanged);
  EXPECT_EQ(told[2].data["alias"], "ann");
  EXPECT_EQ(told[3].kind, kChanged);
  EXPECT_EQ(log_count("airdock: new Telegram chat family-chat waits for approval"), 1u);
  // A pending chat starts no flight, so no flights folder exists yet.
  EXPECT_FALSE(fs::exists(airdock_ / "flights"));

  // The given alias is trimmed to "family" and replaces the derived one.
  auto allowed = decide("-100123", R"({"state":"allowed","alias":"  family  "})");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(json::parse(allowed.body)["telegram"]["chats"][0]["alias"], "family");
  EXPECT_EQ(json::parse(allowed.body)["telegram"]["chats"][0]["state"], "allowed");
  EXPECT_EQ(events_->next_of({kChanged}).data, json::parse(allowed.body));
  struct Refusal {
    std::string id, body, message;
  };
  // Uppercase and a 65-character alias are both refused; chat 999 was never seen.
  const Refusal refusals[] = {
      {"-100123", R"({"state":"allowed","alias":"Family"})", kBadAlias},
      {"-100123", json{{"state", "allowed"}, {"alias", std::string(65, 'a')}}.dump(), kBadAlias},
      {"999", R"({"state":"allowed"})", "There is no such chat."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(decide(r.id, r.body).body, error_body("invalid_chat", r.message)) << r.body;
  // A leading `+` on the id and an array body are both accepted; with null as the second entry the
  // alias stays "ann".
  auto ignored = decide("+42", R"(["ignored",null])");
  ASSERT_EQ(ignored.status, 200) << ignored.body;
  EXPECT_EQ(events_->next_of({kChanged}).data, json::parse(ignored.body));
  EXPECT_EQ(json::parse(ignored.body)["telegram"]["chats"][1]["state"], "ignored");
  EXPECT_EQ(json::parse(ignored.body)["telegram"]["chats"][1]["alias"], "ann");
  // A non-numeric id is refused as 400, while an unknown state or a repeated key is 422.
  EXPECT_EQ(decide("abc", R"({"state":"allowed"})").status, 400);
  EXPECT_EQ(decide("-100123", R"({"state":"maybe"})").status, 422);
  EXPECT_EQ(decide("-100123", R"({"state":"allowed","state":"ignored"})").status, 422);
  EXPECT_EQ(engine_->call_as(studio, "POST", "/engine/v1/airdock/connections/telegram/chats/42",
                             R"({"state":"allowed"})")
                .status,
            403);

  // The same bot keeps its chats; another one starts afresh.
  auto again = json::parse(connect(kToken).body)["telegram"];
  EXPECT_EQ(again["chats"].size(), 2u);
  EXPECT_EQ(again["offset"], 16);
  telegram_.me_for(kOtherToken, ok({{"username", "other_bot"}}));
  auto other = json::parse(connect(kOtherToken).body)["telegram"];
  EXPECT_EQ(other["username"], "other_bot");
  // With no `first_name` in the `getMe` answer, the view's name falls back to the username.
  EXPECT_EQ(other["name"], "other_bot");
  EXPECT_EQ(other["chats"], json::array());
  EXPECT_EQ(other["offset"], 0);

  // Disconnecting removes the connection file, the stored token and its vault entry.
  auto gone = engine_->call("DELETE", "/engine/v1/airdock/connections/telegram");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(json::parse(gone.body), (json{{"telegram", nullptr}}));
  EXPECT_FALSE(fs::exists(airdock_ / "connections" / "telegram.json"));
  EXPECT_EQ(secrets().find(kOtherToken), std::string::npos);
  EXPECT_EQ(vault_index().find("TELEGRAM_BOT_TOKEN"), std::string::npos);
  // The events of the two connects, then the disconnect's: each a view, then the vault's.
  for (const std::string& username : {std::string("gold_bot"), std::string("other_bot"), std::string()}) {
    auto view_event = events_->next_of({kChanged, kVaultChanged});
    EXPECT_EQ(view_event.kind, kChanged);
    if (username.empty())
      EXPECT_EQ(view_event.data, (json{{"telegram", nullptr}}));
    else
      EXPECT_EQ(view_event.data["telegram"]["username"], username);
    EXPECT_EQ(events_->next_of({kChanged, kVaultChanged}).kind, kVaultChanged);
  }
  // Deciding about a chat after the disconnect is refused.
  EXPECT_EQ(decide("-100123", R"({"state":"allowed"})").body,
            error_body("invalid_chat", "Telegram is not connected."));
}

// A connection the disk does not take answers 500 and leaves the vault as it was: it keeps the
// token of the bot still connected, and the new one is stored nowhere.
TEST_F(AirdockTelegramE2e, AConnectionTheDiskDoesNotTakeKeepsTheConnectedBotsToken) {
  start_engine();
  telegram_.me_for(kToken, me("gold_bot", "Gold"));
  telegram_.me_for(kOtherToken, me("other_bot", "Other"));
  ASSERT_EQ(connect(kToken).status, 200);
  // Snapshots of the secret store, vault index and view, to compare after the failed connect.
  const std::string stored = secrets(), listed = vault_index();
  const json before = view();
  // A folder with this name makes the save of the connection fail, as the 500 `save_failed` below
  // shows.
  fs::create_directories(airdock_ / "connections" / "telegram.json.tmp");
  auto r = connect(kOtherToken);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "save_failed") << r.body;
  EXPECT_EQ(secrets(), stored);
  EXPECT_EQ(secrets().find(kOtherToken), std::string::npos);
  EXPECT_EQ(vault_index(), listed);
  EXPECT_EQ(view(), before);
}

TEST_F(AirdockTelegramE2e, MessagesInAllowedChatsStartTheBotsThatListen) {
  // A launched notify bot with one trigger and a `flightsPerDay` limit; the plan is given version
  // 1 before it is laid out.
  auto listener = [](const std::string& id, json trigger, unsigned per_day) {
    auto plan = ad::plan::FlightPlan::from_value(
                    {{"id", id},
                     {"name", id},
                     {"triggers", json::array({std::move(trigger)})},
                     {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", "hi"}}})},
                     {"limits", {{"flightsPerDay", per_day}}}})
                    .value();
    plan.version = 1;
    return plan;
  };
  const std::string launched = R"({"launched":true,"launchedAt":1,"createdAt":1})";
  // "price" answers only the `/price` command in the chat aliased "family", with a limit of 96
  // flights a day.
  lay_out_bot(airdock_, listener("price", {{"type", "telegram"}, {"chat", "family"}, {"command", "/price"}}, 96),
              launched);
  // "capped" listens in any chat but may fly once a day.
  lay_out_bot(airdock_, listener("capped", {{"type", "telegram"}, {"chat", "*"}}, 1), launched);
  // Dated ahead, so it counts for today even when the test runs across midnight.
  const auto ahead = static_cast<std::uint64_t>(now_secs() + 2 * 86'400) * 1000;
  // This landed flight uses up capped's single flight for the day.
  lay_out_flight(airdock_, sample_flight("capped", ahead, ad::flights::FlightStatus::landed));
  // A runner that never lands keeps a started flight in the air.
  const fs::path runner = home_ / "runner.sh";
  // (Its output stays open: a runner whose output ends has stopped.)
  write_file(runner, "#!/bin/sh\nwhile read line; do :; done\n");
  fs::permissions(runner, fs::perms::owner_all);
  start_engine({{"ZORVELLE_AIRDOCK_RUNNER", runner.string()}});
  telegram_.me_for(kToken, me("gold_bot", "Gold"));
  ASSERT_EQ(connect(kToken).status, 200);

  // A launched bot listens, so polling starts without the Airdock app. A new chat starts nothing.
  telegram_.deliver(json::array({update(1, -100123, "Family", "/price gold", now_secs())}));
  EXPECT_EQ(events_->next_of({"airdock.telegram.chat"}).data["alias"], "family");
  EXPECT_TRUE(flights_of("price").empty());
  ASSERT_EQ(decide("-100123", R"({"state":"allowed"})").status, 200);

  const std::int64_t sent_at = now_secs();
  // The command matches case-insensitively when addressed to this bot's own username.
  telegram_.deliver(json::array({update(2, -100123, "Family", "/PRICE@gold_bot gold", sent_at)}));
  // Capped's refusal is announced before price's flight event.
  auto limit = events_->next_of({"airdock.limit", "airdock.flight"});
  EXPECT_EQ(limit.kind, "airdock.limit");
  EXPECT_EQ(limit.data, (json{{"botId", "capped"}, {"limit", "flightsPerDay"}, {"value", 1}}));
  EXPECT_EQ(events_->next_of({"airdock.limit", "airdock.flight"}).data["botId"], "price");
  auto flights = flights_of("price");
  ASSERT_EQ(flights.size(), 1u);
  EXPECT_EQ(flights[0].mode, ad::flights::FlightMode::live);
  EXPECT_EQ(flights[0].trigger.to_value(),
            (json{{"type", "telegram"},
                  {"data",
                   {{"chat", "family"},
                    {"chatId", -100123},
                    {"chatTitle", "Family"},
                    {"text", "/PRICE@gold_bot gold"},
                    {"messageId", 2},
                    {"date", sent_at},
                    {"from", {{"name", "Ann"}, {"username", "ann"}}}}}}));
  EXPECT_EQ(flights_of("capped").size(), 1u) << "the limit queues nothing";

  // A command addressed to another bot is ignored without any log line.
  telegram_.deliver(json::array({update(3, -100123, "Family", "/price@other_bot gold", now_secs())}));
  EXPECT_EQ(flights_of("price").size(), 1u);
  EXPECT_EQ(log_count("airdock: price is still flying, a Telegram message was not handled"), 0u);
  // Price's first flight is still in the air, so this message is logged once and starts nothing.
  telegram_.deliver(json::array({update(4, -100123, "Family", "/price gold", now_secs())}));
  EXPECT_EQ(log_count("airdock: price is still flying, a Telegram message was not handled"), 1u);
  // Sent 900 seconds ago, so it is dropped before the still-flying check.
  telegram_.deliver(json::array({update(5, -100123, "Family", "/price gold", now_secs() - 900)}));
  EXPECT_EQ(log_count("airdock: price is still flying, a Telegram message was not handled"), 1u)
      << "a message from 15 minutes ago is not even looked at";
  EXPECT_EQ(flights_of("price").size(), 1u);

  // A lasting refusal is said once; the next answered poll clears it.
  const std::string taken =
      "Another program reads this bot's messages (a webhook or another app). Stop it, or use a new bot for Airdock.";
  const auto conflict = FakeResponse::text(409, R"({"ok":false,"error_code":409,"description":"Conflict"})");
  // Two conflicts in a row give one error in the view and one log line; the empty batch that
  // follows clears the error.
  telegram_.then(conflict);
  telegram_.then(conflict);
  telegram_.deliver(ok(json::array()));
  EXPECT_EQ(events_->next_of({kChanged}).data["telegram"]["error"], taken);
  EXPECT_FALSE(events_->next_of({kChanged}).data["telegram"].contains("error"));
  EXPECT_EQ(log_count("airdock: Telegram: " + taken), 1u);

  // With the stored token gone, the next poll reports a missing token in the view.
  write_file(home_ / ".local/share/zorvelle-secrets/secrets.json", "{}");
  telegram_.then(ok(json::array()));
  EXPECT_EQ(events_->next_of({kChanged}).data["telegram"]["error"],
            "The Telegram token is missing. Connect Telegram again.");
}

}  // namespace
