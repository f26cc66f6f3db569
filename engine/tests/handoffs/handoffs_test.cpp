// Handoffs in process: what each item may be sent to, where a receiver's program is found,
// the expiry sweep on a fake clock, and the answers' bodies and links.
#include "handoffs/handoffs_api.hpp"

#include <engine_core/common/time.hpp>
#include <platform/clock.hpp>

#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace test_support;
using nlohmann::json;

// An item must be "kind:id" with a known kind, a non-empty id and no second colon. The app and
// action must match an offered row exactly, letter case included. The rows used here are: image to
// ide or studio (import); app to ide or tinkery (open); brand to studio (open) or tinkery
// (import); file to ide or cloud (import); voice to ide (import).
TEST(HandoffOffers, OnlyTheOfferedAppAndActionPass) {
  struct Case {
    const char* item;
    const char* app;
    const char* action;
    bool ok;
  } cases[] = {
      {"image:a", "ide", "import", true},       {"image:a", "studio", "import", true},
      {"image:a", "ide", "open", false},        {"image:a", "ide", "continue", false},
      {"image:a", "IDE", "import", false},      {"image:a", "ide", "Import", false},
      {"app:x", "ide", "open", true},           {"app:x", "tinkery", "open", true},
      {"app:x", "ide", "import", false},        {"brand:b", "studio", "open", true},
      {"brand:b", "studio", "import", false},   {"brand:b", "tinkery", "import", true},
      {"file:f", "ide", "import", true},        {"file:f", "cloud", "import", true},
      {"file:f", "tinkery", "import", false},   {"voice:v", "ide", "import", true},
      {"nope:1", "ide", "import", false},       {"image:", "ide", "import", false},
      {"image:a:b", "ide", "import", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.app + " " + c.action);
    EXPECT_EQ(handoffs::offerable(c.item, c.app, c.action), c.ok);
  }
  // "continue" is on no row of any kind.
  std::size_t rows = 0;
  // Walks all nine kinds and checks that every offered row names an app that target_app knows.
  for (auto kind : {"image", "video", "brand", "app", "file", "design", "model", "motion", "voice"}) {
    for (const auto& o : handoffs::offers_for_item(std::string(kind) + ":x")) {
      ++rows;
      EXPECT_NE(o.action, "continue");
      EXPECT_NE(handoffs::target_app(o.app), nullptr) << o.app;
    }
  }
  // Twenty-four rows across the nine kinds; adding or removing an offer changes this count.
  EXPECT_EQ(rows, 24u);
  // Known app ids map to their display names; an unknown one is returned as it was given.
  EXPECT_EQ(handoffs::display_name("tinkery"), "Tinkery");
  EXPECT_EQ(handoffs::display_name("Somebody"), "Somebody");
}

// find_target_program looks first for a bundle under the roots, whose Info.plist names the
// executable. It then tries a file named after the app in the engine's own folder. A folder does
// not count, and ids that are not receiving apps give nullopt even when a matching file exists.
TEST(HandoffProgram, BundleFirstThenBesideTheEngineThenNone) {
  TempHome home;
  auto roots = home.path() / "Applications";
  auto own = home.path() / "engine-bin";
  write_file(roots / "Zorvelle IDE.app/Contents/Info.plist",
             "<dict><key>CFBundleExecutable</key><string>ide-run</string></dict>");
  write_file(roots / "Zorvelle IDE.app/Contents/MacOS/ide-run", "#!/bin/sh\n");
  // The IDE also has a file beside the engine, but its bundle is found first.
  write_file(own / "zorvelle-ide", "x");
  write_file(own / "zorvelle-studio", "x");
  fs::create_directories(own / "zorvelle-cloud");  // a folder is no program
  handoffs::ProgramSearch search{{roots}, own};
  struct Case {
    const char* app;
    std::optional<fs::path> want;
  } cases[] = {
      {"ide", roots / "Zorvelle IDE.app/Contents/MacOS/ide-run"},
      {"studio", own / "zorvelle-studio"},
      {"cloud", std::nullopt},
      {"tinkery", std::nullopt},
      {"zorvelle-ide", std::nullopt},  // only the four receiving apps
      {"hub", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(handoffs::find_target_program(c.app, search), c.want);
  }
  // Without the engine's own folder, studio has no bundle to fall back on.
  search.own_folder.reset();
  EXPECT_EQ(handoffs::find_target_program("studio", search), std::nullopt);
}

// Builds a state whose handoff table reads a FakeClock set to kStart, so every deadline below is
// exact arithmetic from that time.
class Handoffs : public ::testing::Test {
 protected:
  Handoffs() {
    state_ = std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                             lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 4321);
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)));
    state_->handoffs.settings.clock = clock_;
  }

  // A pending handoff made now, as create leaves it.
  std::string add(std::string source, std::string target, std::vector<std::string> items = {"file:f1"}) {
    auto& t = state_->handoffs;
    handoffs::Handoff h;
    h.id = "h" + std::to_string(t.next_seq);
    h.source = std::move(source);
    h.target = std::move(target);
    h.action = "import";
    h.items = std::move(items);
    h.status = "pending";
    h.created_at = t.now_ms();
    h.expires_at = h.created_at + handoffs::kAnswerWindowMs;
    std::lock_guard g(t.mu);
    auto id = h.id;
    t.by_id.insert_or_assign(id, handoffs::Entry{std::move(h), state_->lifecycle->start_job(), t.next_seq++});
    return id;
  }

  // Sets the wall clock to an absolute time in milliseconds; it does not add to the current time.
  void at(std::uint64_t ms) {
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }

  // Cancel goes out as DELETE and the other answers as POST. The caller is the app giving the
  // answer, and the content type is set only when one is given.
  http::Response answer(const std::string& route, const std::string& id, const std::string& app,
                        std::optional<std::string> content_type = std::nullopt, std::string body = {}) {
    http::Request req;
    req.method = route == "cancel" ? "DELETE" : "POST";
    req.caller = app;
    req.params["id"] = id;
    if (content_type) req.headers.set("content-type", *content_type);
    req.body = std::move(body);
    if (route == "accept") return run_to_end(handoffs::accept(state_, std::move(req)));
    if (route == "reject") return run_to_end(handoffs::reject(state_, std::move(req)));
    if (route == "complete") return run_to_end(handoffs::complete(state_, std::move(req)));
    return run_to_end(handoffs::cancel(state_, std::move(req)));
  }

  std::vector<engine_core::events::Event> events_of(engine_core::events::EventBus::Receiver& r) {
    std::vector<engine_core::events::Event> out;
    while (auto got = r.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) out.push_back(*e);
    return out;
  }

  static constexpr std::uint64_t kStart = 1'700'000'000'000;
  TempHome home_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
};

// sweep(table, now) expires a pending record only once now is past its deadline. Each expired
// record gets the target's display name in its message and gives back its job. Finished records
// stay kKeepFinishedMs past the deadline and are then removed.
TEST_F(Handoffs, TheSweepExpiresAfterTheDeadlineAndDropsAnHourLater) {
  auto& t = state_->handoffs;
  auto ide = add("studio", "ide");
  auto tinkery = add("studio", "tinkery");
  EXPECT_EQ(state_->lifecycle->jobs(), 2u);
  const auto deadline = kStart + handoffs::kAnswerWindowMs;

  EXPECT_TRUE(handoffs::sweep(t, deadline).empty());  // not at equality
  auto expired = handoffs::sweep(t, deadline + 1);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, ide);
  EXPECT_EQ(expired[0].status, "expired");
  EXPECT_EQ(expired[0].message, "IDE did not answer in time.");
  EXPECT_EQ(expired[1].message, "Tinkery did not answer in time.");
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);

  // After expiry, reject still answers while accept, complete and cancel are refused.
  at(deadline + 2);
  // accept, complete and cancel are all refused with 409 once the record has expired.
  for (auto [route, app] : {std::pair{"accept", "tinkery"}, {"complete", "tinkery"}, {"cancel", "studio"}}) {
    auto res = answer(route, tinkery, app);
    EXPECT_EQ(res.status, 409u) << route;
    EXPECT_EQ(json::parse(res.body)["error"]["message"], "This handoff is expired.") << route;
  }
  // A late reject is still taken; the record becomes "rejected" with the default message.
  auto res = answer("reject", tinkery, "tinkery");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(json::parse(res.body)["status"], "rejected");
  EXPECT_EQ(json::parse(res.body)["message"], "Declined.");

  // Removal is counted from the deadline, not from the later reject: at deadline + kKeepFinishedMs
  // − 1 both records remain, and 1 ms later both are gone.
  handoffs::sweep(t, deadline + handoffs::kKeepFinishedMs - 1);
  EXPECT_EQ(t.by_id.size(), 2u);
  handoffs::sweep(t, deadline + handoffs::kKeepFinishedMs);
  EXPECT_TRUE(t.by_id.empty());
}

// A single sweep past both limits expires and removes the record in one pass, and still returns it
// so it can be announced.
TEST_F(Handoffs, OneLateSweepExpiresRemovesAndStillAnnounces) {
  auto& t = state_->handoffs;
  auto id = add("studio", "ide");
  auto expired = handoffs::sweep(t, kStart + handoffs::kAnswerWindowMs + handoffs::kKeepFinishedMs);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, id);
  EXPECT_TRUE(t.by_id.empty());
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

// With a 1 ms period, the task sweeps and emits one "handoff" event per expired record. The clock
// is already past the deadline before the task starts. run_one is pumped until the event appears.
TEST_F(Handoffs, TheTaskSweepsEveryPeriodAndAnnouncesAfterwards) {
  state_->handoffs.settings.sweep_period = std::chrono::milliseconds(1);
  auto id = add("studio", "cloud");
  at(kStart + handoffs::kAnswerWindowMs + 1);
  auto events = state_->events.subscribe();
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, handoffs::expiry_task(state_), boost::asio::detached);
  std::vector<engine_core::events::Event> seen;
  while (seen.empty()) {
    ctx.run_one();
    seen = events_of(events);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "handoff");
  EXPECT_EQ(seen[0].data["id"], id);
  EXPECT_EQ(seen[0].data["message"], "Cloud did not answer in time.");
}

// An accept at kStart + 5000 moves the deadline to kStart + 5000 + kAnswerWindowMs. A sweep 1 ms
// past the old deadline therefore finds nothing, and the job stays open.
TEST_F(Handoffs, OpenRecordsStayHoweverLongAnAcceptMovesTheirDeadline) {
  auto& t = state_->handoffs;
  auto id = add("studio", "ide");
  at(kStart + 5000);
  auto res = answer("accept", id, "ide");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(json::parse(res.body)["expiresAt"], kStart + 5000 + handoffs::kAnswerWindowMs);
  EXPECT_TRUE(handoffs::sweep(t, kStart + handoffs::kAnswerWindowMs + 1).empty());
  EXPECT_EQ(state_->lifecycle->jobs(), 1u);
}

// a and b share a millisecond and c, d and e share the next one. The cancelled e is missing from
// the IDE's incoming list. Incoming runs oldest first. The sender's list runs newest millisecond
// first, with same-millisecond records kept in the order they were made.
TEST_F(Handoffs, ListsAreOrderedByCreationWithTiesInTheOrderMade) {
  auto a = add("studio", "ide");
  auto b = add("studio", "ide");  // the same millisecond as a
  at(kStart + 1);
  auto c = add("studio", "ide");
  auto d = add("ide", "studio");
  auto e = add("studio", "ide");
  ASSERT_EQ(answer("cancel", e, "studio").status, 200u);
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& h : list) out.push_back(h["id"]);
    return out;
  };
  auto list_of = [&](const char* app) {
    http::Request req;
    req.caller = app;
    return json::parse(run_to_end(handoffs::list(state_, std::move(req))).body);
  };
  auto ide = list_of("ide");
  EXPECT_EQ(ids(ide["incoming"]), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(ids(ide["sent"]), (std::vector<std::string>{d}));
  EXPECT_EQ(ids(list_of("studio")["sent"]), (std::vector<std::string>{c, e, a, b}));
  EXPECT_EQ(ide["sent"][0].begin().key(), "action");  // sorted by name
}

// A body is read only when a content type is present; otherwise it is ignored even when it is not
// JSON. A type other than JSON gives 415, broken JSON 400, and a non-object body or a non-string
// message 422. A reject with no message gets "Declined.", while an empty string is kept. "result"
// is echoed only for a complete that carried JSON.
TEST_F(Handoffs, ReplyBodiesAreReadOnlyWithAContentType) {
  struct Case {
    const char* route;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    json message;  // of the record, when answered
  } cases[] = {
      {"complete", std::nullopt, R"({"message":"ignored"})", 200, nullptr},
      {"complete", std::nullopt, "not json at all", 200, nullptr},
      {"complete", "application/json", R"({"message":"Copied.","result":{"n":1}})", 200, "Copied."},
      {"complete", "application/json", R"({"message":null})", 200, nullptr},
      {"complete", "text/plain", R"({"message":"x"})", 415, nullptr},
      {"complete", "application/json", "{", 400, nullptr},
      {"complete", "application/json", R"({"message":5})", 422, nullptr},
      {"reject", std::nullopt, R"({"message":"ignored"})", 200, "Declined."},
      {"reject", "application/json", R"({"message":""})", 200, ""},
      {"reject", "application/json", R"({"result":{"links":[]}})", 200, "Declined."},
      {"reject", "application/json", "[]", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto id = add("studio", "ide");
    auto events = state_->events.subscribe();
    auto res = answer(c.route, id, "ide", c.content_type, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    std::lock_guard g(state_->handoffs.mu);
    const auto& h = state_->handoffs.by_id.at(id).record;
    // A refused answer leaves the record pending and emits no event.
    if (c.status != 200) {
      EXPECT_EQ(h.status, "pending");  // a refused answer changes nothing
      EXPECT_TRUE(events_of(events).empty());
      continue;
    }
    auto got = json::parse(res.body);
    EXPECT_EQ(got["message"], c.message);
    EXPECT_EQ(got["result"], std::string(c.route) == "complete" && c.content_type ? json::parse(c.body).value("result", json())
                                                                                  : json());
  }
  // The cases answered 415, 400, 422 and 422 keep their jobs open; every accepted answer closed
  // its own.
  EXPECT_EQ(state_->lifecycle->jobs(), 4u);  // the four refused ones are still open
}

// Only links whose item is one of this handoff's own items are kept; the other file id, the
// numeric item and the bare string are all dropped. A label is cut to 200 characters and a target
// to 500. A non-string label becomes "Sent" with no target. Each link records the answering app
// and the clock at completion.
TEST_F(Handoffs, CompleteLinksOnlyTheHandoffsOwnItems) {
  write_file(home_.path() / "a.txt", "a");
  auto item = state_->library->register_file("A", (home_.path() / "a.txt").string(), "studio", std::nullopt, json());
  ASSERT_TRUE(item);
  auto id = add("studio", "ide", {item->id});
  at(kStart + 42);
  // Cut by characters: each "é" is two bytes.
  std::string label;
  // 250 two-byte characters make 500 bytes; cutting to 200 characters leaves 400 bytes, and never
  // splits a character.
  for (int i = 0; i < 250; ++i) label += "\xC3\xA9";
  json result = {{"links",
                  {{{"item", item->id}, {"label", label}, {"target", std::string(600, 't')}},
                   {{"item", item->id}, {"label", 7}},
                   {{"item", "file:other"}, {"label", "No"}},
                   {{"item", 5}},
                   "file:" + item->id}}};
  auto events = state_->events.subscribe();
  auto res = answer("complete", id, "ide", "application/json", json{{"result", result}}.dump());
  ASSERT_EQ(res.status, 200u) << res.body;
  auto got = state_->library->get(item->id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->links.size(), 2u);
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
  // The 600-character target is cut to 500.
  EXPECT_EQ(got->links[0], (engine_core::library::Link{"ide", cut, std::string(500, 't'), kStart + 42}));
  EXPECT_EQ(got->links[1], (engine_core::library::Link{"ide", "Sent", std::nullopt, kStart + 42}));
  auto seen = events_of(events);
  // The library change is announced first, with an empty object, and the handoff's "done" second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "library.changed");
  EXPECT_EQ(seen[0].data, json::object());
  EXPECT_EQ(seen[1].kind, "handoff");
  EXPECT_EQ(seen[1].data["status"], "done");
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);

  // Rejecting what is done changes the message only; nothing is given back twice.
  res = answer("reject", id, "ide");
  EXPECT_EQ(json::parse(res.body)["status"], "rejected");
  // The job count stays at 0: the reject does not give back the finished handoff's job again.
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

}  // namespace
