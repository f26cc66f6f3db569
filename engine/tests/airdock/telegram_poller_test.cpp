// The Telegram poller in process, against a fake Bot API on loopback, with short pauses and
// a fake wall clock: the pause of every state of its loop, and what each update does.
#include "airdock/airdock_telegram.hpp"

#include <engine_core/common/time.hpp>
#include <platform/secret_store.hpp>

#include <fake_http_server.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
using namespace zorvelle_engine;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;

// The largest update id that still fits a signed 64-bit offset; one past it, as an unsigned
// number, checks that an id out of range leaves the offset alone.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Stored in the vault before polling; the tests check that it appears in the request path and
// never in an error text.
const std::string kToken = "123456:ABCdef-ghi_jkl0123";

// Each test gets a fresh home, a global in-memory secret store, an app state whose events it hears
// from the start, a fake wall clock, and a fake Bot API that gives every request the same settable
// answer.
class TelegramPoller : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the secret store is installed before the app state
  // exists, and events_ subscribes before any test step can raise an event.
  TelegramPoller()
      : store_(set_store()),
        state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt),
                                               engine_core::now_ms(), 0)),
        events_(state_->events.subscribe()) {
    // The wall clock starts at the real time so that message dates made from now_secs() count as
    // recent.
    clock_->set_wall(std::chrono::system_clock::now());
    // Each state of the loop gets a different pause (1, 2, 3, 4 and 5 ms), so the pause pass()
    // returns tells which branch ran.
    settings_.idle = 1ms;
    settings_.token_missing = 2ms;
    settings_.no_answer = 3ms;
    settings_.refused = 4ms;
    settings_.empty_floor = 5ms;
    settings_.clock = clock_;
    // The fake server calls this from its own thread while tests change the answer through
    // answer(), hence the lock around answer_.
    telegram_.fallback([this](const FakeRequest&) {
      std::lock_guard g(mu_);
      return answer_;
    });
    ::setenv("ZORVELLE_TELEGRAM_API", telegram_.url("").c_str(), 1);
  }
  // Undoes the process-wide settings the constructor made, so the next test starts without them.
  ~TelegramPoller() override {
    ::unsetenv("ZORVELLE_TELEGRAM_API");
    state_->events.close();
    platform::set_secret_store(nullptr);
  }
  // Static because it runs in the member initializer list; installs a fresh store for the whole
  // process and returns it so the fixture holds a reference.
  static std::shared_ptr<platform::SecretStore> set_store() {
    auto store = std::make_shared<platform::MemorySecretStore>();
    platform::set_secret_store(store);
    return store;
  }

  void answer(FakeResponse res) {
    std::lock_guard g(mu_);
    answer_ = std::move(res);
  }
  // Runs one poll to its end on ctx_ and returns the pause the poller chose; restart() is needed
  // because an earlier run() left the context stopped once it ran out of work.
  std::chrono::milliseconds pass() {
    auto fut = asio::co_spawn(ctx_, airdock_telegram::poll_once(state_, client_, settings_), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return fut.get();
  }
  // Feeds a batch straight to the update handler, with no HTTP, and returns the offset it computed
  // from `offset`.
  std::int64_t handle(const json& updates, std::int64_t offset = 0) {
    return airdock_telegram::handle_updates(*state_, updates, offset, settings_);
  }
  ad::telegram::Telegram& telegram() { return state_->airdock->telegram(); }
  // value() throws unless the Telegram state can be read, so a failed read ends the test instead
  // of passing quietly.
  std::optional<std::string> error() { return telegram().get().value().error; }
  // Kinds of the events sent since the last call, with the data of the last of each.
  std::vector<std::string> event_kinds(std::map<std::string, json>* data = nullptr) {
    // Drains the receiver without waiting; items that are not events are skipped, and the map
    // keeps only the data of the last event of each kind.
    std::vector<std::string> kinds;
    while (auto got = events_.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) {
        kinds.push_back(e->kind);
        if (data) (*data)[e->kind] = e->data;
      }
    return kinds;
  }
  // An empty string when nothing has been logged yet, so checks for an absent line pass before the
  // file exists.
  std::string log() const {
    auto file = home_.data_root() / "engine" / "logs" / "engine.log";
    return std::filesystem::exists(file) ? test_support::read_file(file) : std::string();
  }
  // Counts whole log lines that end in `line`: the leading space is the gap after the timestamp
  // and the newline ends the line, so a longer line that merely contains `line` is not counted.
  // The search restarts one character past each hit.
  std::size_t log_count(const std::string& line) const {
    std::size_t n = 0;
    const std::string text = log();
    for (auto at = text.find(" " + line + "\n"); at != std::string::npos; at = text.find(" " + line + "\n", at + 1))
      ++n;
    return n;
  }
  // Whole seconds of the fake wall clock, the unit Telegram gives message dates in.
  std::int64_t now_secs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  }
  // A launched bot with one step whose Telegram trigger listens to `chat`.
  void launch_listener(const std::string& id, const std::string& chat, unsigned per_day = 96) {
    auto plan = ad::plan::FlightPlan::from_value(
                    {{"id", id},
                     {"name", id},
                     {"triggers", json::array({{{"type", "telegram"}, {"chat", chat}}})},
                     {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", "hi"}}})},
                     {"limits", {{"flightsPerDay", per_day}}}})
                    .value();
    // A failed assertion here only leaves the helper; the calling test goes on.
    ASSERT_TRUE(state_->airdock->save(plan));
    ASSERT_TRUE(state_->airdock->launch(id));
  }
  // A known chat, allowed under `alias`.
  void allow_chat(std::int64_t id, const std::string& alias) {
    // is_new must be true, so the chat was not known before it is allowed.
    ASSERT_TRUE(telegram().note_chat(id, "Family", "group", "hi").is_new);
    ASSERT_TRUE(telegram().decide(id, ad::telegram::ChatState::allowed, alias));
  }
  json message(std::int64_t chat_id, json date, const std::string& text) {
    // Update ids rise from 1 per fixture; message id 77 and the sender named Ann are what the
    // flight's trigger data is checked against.
    return {{"update_id", ++update_},
            {"message",
             {{"message_id", 77},
              {"date", std::move(date)},
              {"text", text},
              {"chat", {{"id", chat_id}, {"type", "group"}, {"title", "Family"}}},
              {"from", {{"first_name", "Ann"}, {"username", "ann"}}}}}};
  }
  std::vector<std::string> queued() {
    // The run queue is read under its own mutex and copied, so the check does not hold the lock.
    std::lock_guard g(state_->airdock_runs.queue_mu);
    return {state_->airdock_runs.queue.begin(), state_->airdock_runs.queue.end()};
  }

  test_support::TempHome home_;
  std::shared_ptr<platform::SecretStore> store_;
  asio::io_context ctx_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  airdock_telegram::PollSettings settings_;
  http::Client client_ = airdock_telegram::telegram_client();
  std::mutex mu_;
  // Until a test changes it, every poll gets a successful answer with no updates.
  FakeResponse answer_ = FakeResponse::text(200, R"({"ok":true,"result":[]})");
  std::int64_t update_ = 0;
  // Declared last, so it is the first member destroyed, before the mutex and answer that its
  // fallback reaches through `this`.
  test_support::FakeHttpServer telegram_;
};

TEST_F(TelegramPoller, EachStateOfTheLoopWaitsItsOwnPause) {
  // No bot is connected, so the loop idles and sends nothing.
  EXPECT_EQ(pass(), 1ms) << "no bot connected";
  telegram().connect("gold_bot", "Gold");
  // A bot is connected, but no app is open and no launched bot listens, so there is still nothing
  // to poll for.
  EXPECT_EQ(pass(), 1ms) << "nobody would use a message";
  EXPECT_EQ(telegram_.request_count(), 0u);
  EXPECT_TRUE(event_kinds().empty());

  // One open app is enough to poll, but without a token the loop waits the token-missing pause;
  // the second pass shows a lasting state raises its event only once.
  state_->connected_apps.counts["airdock"] = 1;
  EXPECT_EQ(pass(), 2ms);
  EXPECT_EQ(pass(), 2ms);
  EXPECT_EQ(error(), airdock_telegram::kTokenMissing);
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"airdock.telegram.changed"}) << "one event for a lasting state";
  EXPECT_EQ(telegram_.request_count(), 0u);
  EXPECT_EQ(log().find("token is missing"), std::string::npos) << "said without a log line";

  // With the token set, each answer below is polled twice: the error changes on the first pass
  // only, so at most one event and one log line come per case.
  ASSERT_TRUE(state_->airdock->vault().set("TELEGRAM_BOT_TOKEN", kToken));
  struct Case {
    std::string name;
    FakeResponse answer;
    std::chrono::milliseconds pause;
    std::string error;
    std::string log_line;
  };
  const std::string conflict = airdock_telegram::kTakenElsewhere;
  const std::string refused = airdock_telegram::kTokenRefused;
  // 409 and 401 give their own texts; an HTTP 200 whose body says error 404 counts as refused like
  // the 401; any other error keeps Telegram's description as the error, while its log line has the
  // carriage return and line feed each turned into a space, hence the two spaces. Every case waits
  // the refused pause.
  const Case cases[] = {
      {"409", FakeResponse::text(409, R"({"ok":false,"error_code":409,"description":"Conflict"})"), 4ms, conflict,
       "airdock: Telegram: " + conflict},
      {"401", FakeResponse::text(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"), 4ms,
       refused, "airdock: Telegram: " + refused},
      {"404", FakeResponse::text(200, R"({"ok":false,"error_code":404,"description":"Not Found"})"), 4ms, refused,
       ""},
      {"other", FakeResponse::text(429, "{\"ok\":false,\"error_code\":429,\"description\":\"Too many\\r\\nrequests\"}"),
       4ms, "Too many\r\nrequests", "airdock: Telegram: Too many  requests"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    EXPECT_EQ(pass(), c.pause) << c.name;
    EXPECT_EQ(pass(), c.pause) << c.name;
    EXPECT_EQ(error(), c.error) << c.name;
    // The 404 keeps the 401's text: nothing changed, so nothing is said.
    const auto said = c.log_line.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"airdock.telegram.changed"};
    EXPECT_EQ(event_kinds(), said) << c.name;
    if (!c.log_line.empty()) {
      EXPECT_EQ(log_count(c.log_line), 1u) << c.name << "\n" << log();
    }
  }

  // A connection closed with no answer waits the no-answer pause; the error gives the failure but
  // must not carry the token.
  answer(FakeResponse::close_without_answer());
  EXPECT_EQ(pass(), 3ms);
  EXPECT_TRUE(error().value_or("").starts_with("Telegram did not answer: ")) << error().value_or("");
  EXPECT_EQ(error().value_or("").find(kToken), std::string::npos);

  answer(FakeResponse::text(200, R"({"ok":true,"result":[]})"));
  // Discards the event of the no-answer state so that only the event of the recovery is counted.
  event_kinds();
  // A successful poll with no updates waits the empty floor of 5 ms and clears the error.
  EXPECT_EQ(pass(), 5ms);
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"airdock.telegram.changed"});
  // The last request asks only for messages, from offset 0, with a 25-second long poll.
  auto last = telegram_.requests().back();
  EXPECT_EQ(last.target, "/bot" + kToken + "/getUpdates");
  EXPECT_EQ(last.body, R"({"allowed_updates":["message"],"offset":0,"timeout":25})");

  // A launched bot that listens is reason enough to poll with the app closed.
  state_->connected_apps.counts["airdock"] = 0;
  // With no app open and no listener, the loop is back to idling.
  EXPECT_EQ(pass(), 1ms);
  launch_listener("gold", "*");
  const auto asked = telegram_.request_count();
  // A launched bot whose trigger listens to every chat makes the loop poll again: one more request
  // goes out.
  EXPECT_EQ(pass(), 5ms);
  EXPECT_EQ(telegram_.request_count(), asked + 1);
}

// The fake server moves the clock forward by `took` while it answers, so the pause after an empty
// poll is the floor minus the time the request took, never below zero: 0 ms gives 1000, 300 ms
// gives 700, 1500 ms gives 0. A result that is not a list counts as empty, and any update means
// polling again at once.
TEST_F(TelegramPoller, APollThatBroughtNothingIsFollowedNoSoonerThanTheFloor) {
  telegram().connect("gold_bot", "Gold");
  state_->connected_apps.counts["airdock"] = 1;
  ASSERT_TRUE(state_->airdock->vault().set("TELEGRAM_BOT_TOKEN", kToken));
  settings_.empty_floor = 1000ms;
  struct Case {
    std::string name, result;
    std::chrono::milliseconds took, pause;
  };
  const Case cases[] = {
      {"at once, nothing", "[]", 0ms, 1000ms},
      {"after a while, nothing", "[]", 300ms, 700ms},
      {"longer than the floor", "[]", 1500ms, 0ms},
      {"not a list", "{}", 0ms, 1000ms},
      {"an update", R"([{"update_id":5}])", 0ms, 0ms},
  };
  for (const auto& c : cases) {
    // The lambda holds `c` by reference; each case installs a new fallback before its pass, so it
    // never sees a later case.
    telegram_.fallback([&](const FakeRequest&) {
      clock_->advance(c.took);
      return FakeResponse::text(200, R"({"ok":true,"result":)" + c.result + "}");
    });
    EXPECT_EQ(pass(), c.pause) << c.name;
  }
}

// The offset becomes one past the highest integer update id, never lower than the offset given:
// ids 10, 11, 15 and 12 give 16, while the bare 7, the string "40" and the float 30.0 are ignored,
// or the result would be 41 or 31.
TEST_F(TelegramPoller, EveryUsableUpdateIdMovesTheOffset) {
  telegram().connect("gold_bot", "Gold");
  const json batch = json::array({
      {{"update_id", 10}},
      7,
      {{"update_id", 11}, {"message", "text"}},
      {{"update_id", "40"}, {"message", {{"chat", {{"id", 1}}}}}},
      {{"update_id", 30.0}},
      {{"update_id", 15}, {"message", {{"chat", {{"id", "1"}}}}}},
      {{"update_id", 12}, {"message", {{"chat", 5}}}},
  });
  EXPECT_EQ(handle(batch), 16);
  EXPECT_EQ(handle(batch, 20), 20) << "never backwards";
  // An id of kMax yields kMax instead of overflowing to kMax + 1.
  EXPECT_EQ(handle(json::array({{{"update_id", kMax}}})), kMax);
  // kMax + 1 does not fit a signed 64-bit id, so it is ignored and the given offset 3 stays.
  EXPECT_EQ(handle(json::array({{{"update_id", std::uint64_t(kMax) + 1}}}), 3), 3);
  EXPECT_EQ(handle(json::object({{"update_id", 50}}), 3), 3) << "not a batch";
  // Only the one usable message was recorded, its update id notwithstanding.
  auto chats = telegram().get()->chats;
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].id, 1);
}

TEST_F(TelegramPoller, ANewChatIsRecordedUnderItsTitleAndWaits) {
  telegram().connect("gold_bot", "Gold");
  launch_listener("gold", "*");
  struct Case {
    json chat;
    std::string title;
    std::string kind;
  };
  // The title is the chat's title whenever it is a string, even an empty one; otherwise first and
  // last name joined by a space and trimmed at the ends only, so " Ann " and "Lee" give "Ann
  // Lee"; a blank name falls back to the username, and a chat with no such fields is called
  // "chat". A kind that is missing or not a string becomes "private".
  const Case cases[] = {
      {{{"title", ""}, {"first_name", "Ann"}, {"type", "group"}}, "", "group"},
      {{{"title", "Family"}, {"first_name", "Ann"}}, "Family", "private"},
      {{{"first_name", "Ann"}, {"type", 5}}, "Ann", "private"},
      {{{"first_name", " Ann "}, {"last_name", "Lee"}}, "Ann  Lee", "private"},
      {{{"last_name", "Lee"}}, "Lee", "private"},
      {{{"first_name", " "}, {"username", "ann_l"}}, "ann_l", "private"},
      {{{"first_name", 5}, {"username", ""}}, "", "private"},
      {json::object(), "chat", "private"},
  };
  // Chat ids start at 101, so after each case the number of known chats equals id - 100.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    json chat = c.chat;
    chat["id"] = ++id;
    // The message has a caption but no text, and the caption becomes the chat's first text.
    handle(json::array({{{"update_id", id}, {"message", {{"chat", chat}, {"caption", "/go"}, {"date", now_secs()}}}}}));
    auto state = telegram().get().value();
    ASSERT_EQ(state.chats.size(), std::size_t(id - 100)) << c.chat;
    const auto& stored = state.chats.back();
    EXPECT_EQ(stored.title, c.title) << c.chat;
    EXPECT_EQ(stored.kind, c.kind) << c.chat;
    EXPECT_EQ(stored.state, ad::telegram::ChatState::pending);
    EXPECT_EQ(stored.first_text, "/go");
  }
  std::map<std::string, json> data;
  auto kinds = event_kinds(&data);
  // Every new chat raises two events, the chat itself and then the state change; the map keeps the
  // last chat's data.
  ASSERT_EQ(kinds.size(), 2 * std::size(cases));
  EXPECT_EQ(kinds[0], "airdock.telegram.chat");
  EXPECT_EQ(kinds[1], "airdock.telegram.changed");
  EXPECT_EQ(data["airdock.telegram.chat"], telegram().get()->chats.back().to_value());
  EXPECT_EQ(log_count("airdock: new Telegram chat chat-2 waits for approval"), 1u) << log();
  // The listener takes every chat, yet a chat that is still pending starts no flight.
  EXPECT_TRUE(queued().empty()) << "a new chat starts nothing";
}

TEST_F(TelegramPoller, OnlyRecentMessagesInAllowedChatsStartFlights) {
  telegram().connect("gold_bot", "Gold");
  launch_listener("gold", "family");
  allow_chat(-100123, "family");
  ASSERT_TRUE(telegram().note_chat(-5, "Other", "group", "x").is_new);  // pending

  // Each message below is judged against the fake clock's current second.
  const std::int64_t now = now_secs();
  // A date 601 seconds old, the lowest int64, a string and null all fail the recency check, and a
  // fresh message from the pending chat is refused too.
  for (const json& date : {json(now - 601), json(std::numeric_limits<std::int64_t>::min()), json("recent"), json(nullptr)})
    handle(json::array({message(-100123, date, "hi")}));
  handle(json::array({message(-5, now, "hi")}));
  EXPECT_TRUE(queued().empty());

  // "/go " is 4 characters, 4995 x's follow, and the last character takes two bytes: 5,000
  // characters in 5,001 bytes. A date exactly 600 seconds old is still accepted.
  const std::string long_text = "/go " + std::string(4995, 'x') + "\xC3\xA9";  // 5,000 characters
  handle(json::array({message(-100123, now - 600, long_text)}));
  auto ids = queued();
  ASSERT_EQ(ids.size(), 1u);
  auto flight = state_->airdock->flight(ids[0]).value();
  EXPECT_EQ(flight.mode, ad::flights::FlightMode::live);
  EXPECT_EQ(flight.trigger.type, "telegram");
  EXPECT_EQ(flight.trigger.by, std::nullopt);
  // The trigger carries the chat's alias, id and title, the text cut to its first 4,000 bytes, the
  // message id, the date, and the sender's name and username.
  EXPECT_EQ(flight.trigger.data, (json{{"chat", "family"},
                                       {"chatId", -100123},
                                       {"chatTitle", "Family"},
                                       {"text", long_text.substr(0, 4000)},
                                       {"messageId", 77},
                                       {"date", now - 600},
                                       {"from", {{"name", "Ann"}, {"username", "ann"}}}}));

  // A message that arrives while the bot's flight is still queued adds nothing to the queue and
  // logs one line.
  handle(json::array({message(-100123, now, "again")}));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(log_count("airdock: gold is still flying, a Telegram message was not handled"), 1u) << log();
}

}  // namespace
