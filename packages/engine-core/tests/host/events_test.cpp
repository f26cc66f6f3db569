/*
 * Tests the in-process event bus. emit and emit_with publish an Event with kind, timestamp and
 * JSON data. subscribe returns a Receiver, optionally limited to some kinds, whose try_recv yields
 * an event or a lag or close marker. wants tells whether any live receiver would take a kind, so
 * emit_with can skip building data nobody receives.
 */
#include <engine_core/host/events.hpp>

#include <gtest/gtest.h>

namespace {

using engine_core::events::Event;
using engine_core::events::EventBus;

// Gives nullopt for an empty queue and also for a lag or close marker; tests that need the marker
// call try_recv themselves.
std::optional<Event> next_event(EventBus::Receiver& r) {
  auto item = r.try_recv();
  if (!item) return std::nullopt;
  if (auto* e = engine_core::events::event_of(*item)) return *e;
  return std::nullopt;
}

TEST(EventBus, AReceiverSeesOnlyWhatIsPublishedAfterItSubscribed) {
  EventBus bus;
  bus.emit("before", {{"n", 0}});  // nobody listens: dropped
  auto copy = bus;                 // copies feed the same channel
  auto r = bus.subscribe();
  copy.emit("after", {{"n", 1}});
  auto e = next_event(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "after");
  EXPECT_GT(e->at, 1'600'000'000'000u);
  EXPECT_EQ(e->data, nlohmann::json({{"n", 1}}));
  EXPECT_FALSE(r.try_recv());
}

TEST(EventBus, FrameJsonKeepsMemberOrderAndSortsFreeFormKeys) {
  // Event members keep the order kind, at, data while keys inside data are sorted, and the invalid
  // byte comes out as the UTF-8 replacement character.
  Event e{"x.y", 42, {{"zeta", 1}, {"alpha", "\xff"}}};
  EXPECT_EQ(engine_core::events::to_json_text(e),
            "{\"kind\":\"x.y\",\"at\":42,\"data\":{\"alpha\":\"\xEF\xBF\xBD\",\"zeta\":1}}");
}

TEST(EventBus, ASlowReceiverSkipsToTheOldestKeptEvent) {
  EventBus bus;
  auto r = bus.subscribe();
  // With capacity C, events 0 to C+87 are sent. The receiver is told it missed 88 and then resumes
  // at event 88, the oldest one still held.
  const int sent = engine_core::events::kCapacity + 88;
  for (int i = 0; i < sent; ++i) bus.emit("n", i);
  auto lag = r.try_recv();
  ASSERT_TRUE(lag);
  ASSERT_TRUE(std::holds_alternative<io::Lagged>(*lag));
  EXPECT_EQ(std::get<io::Lagged>(*lag).missed, 88u);
  auto first = next_event(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, 88);
}

TEST(EventBus, ClosingDeliversWhatIsQueuedThenEnds) {
  EventBus bus;
  auto r = bus.subscribe();
  bus.emit("last", nullptr);
  bus.close();
  EXPECT_TRUE(next_event(r));
  auto end = r.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<io::Closed>(*end));
}

TEST(EventBus, AKindFilteredReceiverGetsOnlyItsKindsAndCountsForNoOther) {
  EventBus bus;
  auto task = bus.subscribe({"library.changed", "phone.consent"});
  EXPECT_TRUE(bus.wants("library.changed"));
  EXPECT_FALSE(bus.wants("gpu")) << "a task's receiver is no listener of other kinds";
  bus.emit("gpu", {{"queue", nlohmann::json::array()}});
  bus.emit("library.changed", {{"n", 1}});
  auto got = next_event(task);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "library.changed");
  EXPECT_FALSE(task.try_recv()) << "other kinds never reach it";

  auto stream = bus.subscribe();
  EXPECT_TRUE(bus.wants("gpu")) << "a receiver of every kind wants them all";
  // Assigning an empty receiver drops the old one, which then no longer counts for wants.
  stream = {};
  task = {};
  EXPECT_FALSE(bus.wants("library.changed")) << "a dropped receiver counts no more";
  bus.emit("library.changed", nullptr);  // nobody: dropped
}

TEST(EventBus, ABuilderRunsOnlyForAKindSomeoneReceivesAndOnce) {
  EventBus bus;
  int built = 0;
  auto build = [&built] {
    ++built;
    return nlohmann::json{{"n", built}};
  };
  // Neither emit_with before the check calls the builder, since no receiver takes this kind.
  bus.emit_with("x.y", build);  // nobody at all
  auto task = bus.subscribe({"other"});
  bus.emit_with("x.y", build);  // only a receiver of another kind
  EXPECT_EQ(built, 0);

  auto a = bus.subscribe();
  auto b = bus.subscribe({"x.y"});
  // Two receivers take the kind, yet the builder runs exactly once and both get its data.
  bus.emit_with("x.y", build);
  EXPECT_EQ(built, 1);
  for (auto* r : {&a, &b}) {
    auto got = next_event(*r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, nlohmann::json({{"n", 1}}));
  }
}

TEST(EventBus, OneEventIsSharedByEveryReceiver) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto task = bus.subscribe({"x.y"});
  bus.emit("x.y", {{"big", std::string(1000, 'x')}});
  std::vector<const Event*> seen;
  for (auto* r : {&a, &b, &task}) {
    auto item = r->try_recv();
    ASSERT_TRUE(item);
    seen.push_back(engine_core::events::event_of(*item));
    ASSERT_TRUE(seen.back());
  }
  // Every receiver, filtered or not, gets the same Event object by address rather than a copy.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

TEST(EventBus, ClosingEndsKindFilteredReceiversTooAndLaterOnesAtOnce) {
  EventBus bus;
  auto before = bus.subscribe({"x.y"});
  bus.close();
  // A receiver subscribed after close gets Closed on its first try_recv.
  auto after = bus.subscribe({"x.y"});
  for (auto* r : {&before, &after}) {
    auto end = r->try_recv();
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<io::Closed>(*end));
  }
}

}  // namespace
