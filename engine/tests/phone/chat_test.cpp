// A phone's chat turn in-process over a scripted model road: what the phone gets for a
// streamed answer, a refusal, a broken answer and a cancel, and that the usage wait reads
// on past a lag report.
#include "phone/chat.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/host/account.hpp>
#include <engine_core/phone/chat.hpp>
#include <engine_core/phone/protocol.hpp>
#include <io/notify.hpp>
#include <io/task.hpp>

#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace core = engine_core::phone_link;
using namespace zorvelle_engine;
using nlohmann::json;

// The id of the phone the fixture approves. `params` sends it as the device id, so a turn passes
// the device check unless a case changes that id.
const std::string kDevice = "phone-123";

// One step of a scripted answer body.
struct Fail {};
// `Fail` makes `next()` throw as a reset connection would. `Hang` parks `next()` on a notifier
// that nothing notifies, so the turn sits there until its task is aborted or its context ends.
struct Hang {};
using Step = std::variant<std::string, Fail, Hang>;

// Shared by the fixture's proxy and every `ScriptedBody` it makes. The fields above the inner
// comment shape the answer; the ones below it record what the chat turn did with the road.
struct Script {
  unsigned status = 200;
  std::optional<std::string> content_type = "text/event-stream";
  std::vector<Step> steps;
  std::function<void()> at_end;  // when the body is over, as the meter settles there
  // What the road saw.
  int calls = 0;
  http::Headers headers;
  std::string body;
  int reads = 0;
  // Set only by `ScriptedBody`'s destructor, so it is true once the turn has let go of the
  // answer's body stream.
  bool dropped = false;
};

// Hands out the script's steps in order, one per `next()` call. It is built per proxy call, so
// each turn reads the steps from the start.
class ScriptedBody final : public http::BodyStream {
 public:
  explicit ScriptedBody(Script& s) : s_(s) {}
  ~ScriptedBody() override { s_.dropped = true; }
  asio::awaitable<std::optional<std::string>> next() override {
    // Past the last step the body is over. `at_end` runs and is then cleared, so a further read
    // past the end returns `nullopt` without running it a second time.
    if (at_ == s_.steps.size()) {
      if (s_.at_end) s_.at_end();
      s_.at_end = nullptr;
      co_return std::nullopt;
    }
    // Counts only steps handed out, not the end-of-body read. The tests use this to prove that a
    // bound or an early end stopped the reading.
    ++s_.reads;
    auto step = s_.steps[at_++];
    if (std::holds_alternative<Fail>(step)) throw std::runtime_error("runtime proxy: connection reset");
    if (std::holds_alternative<Hang>(step)) {
      co_await never_.wait();
      co_return std::nullopt;
    }
    co_return std::get<std::string>(step);
  }

 private:
  Script& s_;
  std::size_t at_ = 0;
  io::Notify never_;
};

class PhoneChatTest : public ::testing::Test {
 protected:
  // Signs in user-a, switches phone access on and approves one pairing request for `kDevice`, so a
  // default turn is allowed. `set_enabled(true)` is expected to return false here.
  PhoneChatTest() {
    state_ = test_support::state_signed_in_as(home_, "user-a", "Ada");
    EXPECT_FALSE(state_->phone->set_enabled(true));
    state_->phone->check_device("user-a", kDevice, "Pixel");
    auto pending = state_->phone->view(std::string("user-a")).pending;
    EXPECT_EQ(pending.size(), 1u);
    state_->phone->decide(pending.at(0).request_id, true);
    // A 1 ms usage wait lets a turn with no usage event end almost at once; the first test raises
    // it.
    settings_.usage_wait = std::chrono::milliseconds(1);
    // Stands in for the model road. It records the headers and body the turn sent, then answers
    // with the script's status, content type and a fresh scripted body.
    settings_.proxy = [this](std::shared_ptr<api::AppState>, http::Headers headers,
                             std::string body) -> asio::awaitable<http::Response> {
      ++script_.calls;
      script_.headers = std::move(headers);
      script_.body = std::move(body);
      http::Response res;
      res.status = script_.status;
      // A `content_type` of `nullopt` sends no header at all, which is one of the second test's
      // cases.
      if (script_.content_type) res.headers.set("content-type", *script_.content_type);
      res.stream = std::make_shared<ScriptedBody>(script_);
      co_return res;
    };
  }

  // The device name carries a tab and a trailing space. The first test shows it reaching the road
  // as "Pixel 9".
  static json params(json body = json{{"messages", json::array()}}) {
    return {
        {"device", {{"id", kDevice}, {"name", "Pixel\t 9 "}}}, {"conversation", "conv-1"}, {"body", body}};
  }

  // Runs one turn to its end; `on_message` may abort it. Every message it sent, parsed.
  std::vector<json> run(json p, std::function<void(const json&, io::Task&)> on_message = {},
                        bool writer_gone = false) {
    // Each turn gets its own context, so `ctx.run()` returns once the chat task and the reader
    // have both finished.
    asio::io_context ctx;
    auto queue = io::Mpsc<std::string>::make();
    // Drops the receiver before the turn starts, as when the link's writer has already gone.
    if (writer_gone) queue.second = {};
    auto chat = phone_link::chat_task(state_, "c1", std::move(p), queue.first, settings_);
    // Drops the fixture's copy of the sender. The chat's copy is then the only one, so `recv()`
    // yields `nullopt` once the turn ends.
    queue.first.reset();
    io::Task task = io::spawn(ctx.get_executor(), std::move(chat), "chat");
    std::vector<json> got;
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await queue.second.recv();
        if (!m) co_return;  // the turn is over: its sender is gone
        got.push_back(json::parse(*m));
        // The callback gets the task so it can abort the turn in the middle, after any message.
        if (on_message) on_message(got.back(), task);
      }
    };
    // With the receiver gone there is nothing to read, so no reader is started.
    if (!writer_gone) asio::co_spawn(ctx, reader(), asio::detached);
    ctx.run();
    EXPECT_TRUE(task.finished());
    return got;
  }

  // `seq` counts the turn's chunks from 0. The usage chunk takes the next number after the
  // answer's own chunks.
  static json chunk(std::uint64_t seq, std::string data) {
    return {{"data", std::move(data)}, {"id", "c1"}, {"seq", seq}, {"type", "rpc:chunk"}};
  }
  static json error(std::string code, std::string message) {
    return core::response_error("c1", code, message);
  }
  static json head(std::string type) {
    return {{"headers", {{"content-type", type}}}, {"id", "c1"}, {"status", 200}, {"type", "rpc:head"}};
  }

  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
  phone_link::ChatSettings settings_;
  Script script_;
};

TEST_F(PhoneChatTest, StreamsTheAnswerAsItComesThenItsOwnUsageEvenPastALagReport) {
  settings_.usage_wait = std::chrono::seconds(30);  // the usage is there: no wait runs out
  script_.content_type = "text/event-stream; charset=utf-8";
  // A three-byte UTF-8 sequence is split across reads with an empty read in between. The expected
  // chunks show that the first byte is held back and sent with the rest of the sequence, and that
  // the empty read sends nothing.
  script_.steps = {std::string("data: a\xE2"), std::string(""), std::string("\x82\xAC\n\n"),
                   std::string("data: [DONE]\n\n")};
  // Matches the turn because its `run` is "conv-1", the `conversation` from `params`.
  const json usage = {{"app", "mobile"}, {"run", "conv-1"}, {"output", 5}};
  script_.at_end = [&] {
    // A busy engine: more events than the bus holds between the subscription and the read.
    for (int i = 0; i < 600; ++i) state_->events.emit("airdock.flight", json{{"i", i}});
    // A usage event for another run, or with a null run, must be passed over while the wait reads
    // on to the matching one.
    state_->events.emit("usage.request", {{"app", "mobile"}, {"run", "conv-2"}});
    state_->events.emit("usage.request", {{"app", "mobile"}, {"run", nullptr}});
    state_->events.emit("usage.request", usage);
  };
  // The phone asks for `stream: false`. The body the road receives has `stream` set to true and is
  // dumped compactly.
  auto got = run(params(json{{"messages", json::array()}, {"stream", false}}));
  EXPECT_EQ(got,
            (std::vector<json>{head("text/event-stream; charset=utf-8"), chunk(0, "data: a"),
                               chunk(1, "\xE2\x82\xAC\n\n"), chunk(2, "data: [DONE]\n\n"),
                               chunk(3, core::usage_chunk(usage)), json{{"id", "c1"}, {"type", "rpc:end"}}}));
  EXPECT_EQ(script_.body, R"({"messages":[],"stream":true})");
  // The run id comes from the conversation. The label is the device name with its whitespace
  // collapsed and trimmed, so "Pixel\t 9 " becomes "Pixel 9".
  EXPECT_EQ(script_.headers.items(), (std::vector<std::pair<std::string, std::string>>{
                                         {"x-engine-run", "conv-1"}, {"x-engine-label", "Pixel 9"}}));
  EXPECT_TRUE(script_.dropped);
}

TEST_F(PhoneChatTest, AContentTypeThatIsNotPlainBecomesTheEventStreamAndNoUsageEndsAtTheDeadline) {
  // A missing type, or one with a control byte or a non-ASCII byte, becomes "text/event-stream". A
  // printable type, tab included, is passed on unchanged.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "text/event-stream"},
      {"text/plain\x01", "text/event-stream"},
      {"text/pl\xC3\xA4in", "text/event-stream"},
      {"application/x-ndjson;\tq=1", "application/x-ndjson;\tq=1"},
  };
  for (const auto& [type, sent] : cases) {
    script_.content_type = type;
    script_.steps = {std::string("data: x\n\n")};
    // No usage event is ever emitted here, so each turn ends when the 1 ms wait runs out:
    // `rpc:end` follows with no usage chunk.
    auto got = run(params());
    EXPECT_EQ(got, (std::vector<json>{head(sent), chunk(0, "data: x\n\n"),
                                      json{{"id", "c1"}, {"type", "rpc:end"}}}))
        << sent;
  }
}

TEST_F(PhoneChatTest, ARefusalIsOneErrorReplyFromABoundedReadOfItsBody) {
  // The largest refusal body the turn reads. In the cases below, padding of `mib - limit.size()`
  // bytes makes the body exactly that size.
  const auto mib = core::kMaxErrorBody;
  const std::string limit = R"({"error":{"code":"usage_limit","message":"Out of requests."}})";
  struct Case {
    std::string name;
    unsigned status;
    std::vector<Step> steps;
    json answer;
  };
  // A refusal gives one reply and no head. "no_active_model" turns into the message "no_model",
  // other codes pass the model's message on, and a body that is over the bound, is not JSON or
  // breaks off becomes E_IO. Past the bound, the `Hang` step is never read.
  const std::vector<Case> cases = {
      {"no model",
       400,
       {std::string(R"({"error":{"code":"no_active_model","message":"Pick one."}})")},
       error("E_DENIED", "no_model")},
      {"in pieces", 429, {limit.substr(0, 9), limit.substr(9)}, error("E_DENIED", "Out of requests.")},
      {"exactly the bound",
       500,
       {limit, std::string(mib - limit.size(), ' ')},
       error("E_DENIED", "Out of requests.")},
      {"one byte past it",
       500,
       {limit, std::string(mib - limit.size() + 1, ' '), Hang{}},
       error("E_IO", "The model did not answer.")},
      {"not JSON", 502, {std::string("Bad gateway")}, error("E_IO", "The model did not answer.")},
      {"broken off", 500, {limit.substr(0, 20), Fail{}}, error("E_IO", "The model did not answer.")},
  };
  for (const auto& c : cases) {
    // A fresh script per case, so `reads`, `dropped` and the recorded request start from zero.
    script_ = Script{};
    script_.status = c.status;
    script_.content_type = "application/json";
    script_.steps = c.steps;
    EXPECT_EQ(run(params()), std::vector<json>{c.answer}) << c.name;
    EXPECT_TRUE(script_.dropped) << c.name;
    // At most two reads: the "one byte past it" case would otherwise reach its `Hang` step and
    // never finish.
    EXPECT_LE(script_.reads, 2) << c.name << ": nothing is read past the bound";
  }
}

TEST_F(PhoneChatTest, AnAnswerThatBreaksOffEndsWithAnErrorAndNoEnd) {
  // The two trailing bytes are an incomplete UTF-8 sequence. They are held back and never sent,
  // and the `Fail` that follows ends the turn with an error instead of `rpc:end`.
  script_.steps = {std::string("data: x\n\n"), std::string("\xE2\x82"), Fail{}};
  EXPECT_EQ(run(params()), (std::vector<json>{head("text/event-stream"), chunk(0, "data: x\n\n"),
                                              error("E_IO", "The model stopped answering.")}));
}

TEST_F(PhoneChatTest, AnAbortedTurnSendsNothingMoreAndDropsTheAnswer) {
  script_.steps = {std::string("data: x\n\n"), Hang{}};
  // Aborts on the first chunk. The turn must send nothing more and must release the answer, though
  // the body hangs.
  auto got = run(params(), [](const json& m, io::Task& task) {
    if (m["type"] == "rpc:chunk") task.abort();
  });
  EXPECT_EQ(got, (std::vector<json>{head("text/event-stream"), chunk(0, "data: x\n\n")}));
  EXPECT_TRUE(script_.dropped);
}

TEST_F(PhoneChatTest, AGoneWriterEndsTheTurnAtItsHead) {
  script_.steps = {std::string("data: x\n\n"), Hang{}};
  // Without a receiver the turn still calls the road once, but it ends at the head: no body step
  // is read and the body is released.
  EXPECT_TRUE(run(params(), {}, true).empty());
  EXPECT_EQ(script_.calls, 1);
  EXPECT_EQ(script_.reads, 0);
  EXPECT_TRUE(script_.dropped);
}

TEST_F(PhoneChatTest, RefusalsBeforeTheModelRoadLeaveItUntouched) {
  const std::string too_large = "The message is too large.";
  // Each of these is refused before the road is called. An unapproved phone is told
  // "awaiting_approval", an id with an underscore "phone_denied", and a missing, array or string
  // body gets E_TOO_LARGE with the same message.
  auto other_phone = params();
  other_phone["device"]["id"] = "phone-456";
  auto bad_id = params();
  bad_id["device"]["id"] = "phone_123";
  auto no_body = params();
  no_body.erase("body");
  const std::vector<std::pair<json, json>> cases = {
      {other_phone, error("E_DENIED", "awaiting_approval")},
      {bad_id, error("E_DENIED", "phone_denied")},
      {no_body, error("E_TOO_LARGE", too_large)},
      {params(json::array()), error("E_TOO_LARGE", too_large)},
      {params("hi"), error("E_TOO_LARGE", too_large)},
  };
  for (const auto& [p, answer] : cases) EXPECT_EQ(run(p), std::vector<json>{answer}) << p;
  // `set_enabled(false)` is also expected to return false. After it, even the approved phone is
  // refused with "phone_access_off".
  EXPECT_FALSE(state_->phone->set_enabled(false));
  EXPECT_EQ(run(params()), std::vector<json>{error("E_DENIED", "phone_access_off")});
  // Over all six refused turns, the proxy was never called.
  EXPECT_EQ(script_.calls, 0);
}

}  // namespace
