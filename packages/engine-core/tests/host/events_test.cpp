#include <engine_core/host/events.hpp>

#include <gtest/gtest.h>

namespace {

using engine_core::events::Event;
using engine_core::events::EventBus;

std::optional<Event> next_event(EventBus::Receiver& r) {
  auto item = r.try_recv();
  if (!item) return std::nullopt;
  if (auto* e = std::get_if<Event>(&*item)) return *e;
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
  Event e{"x.y", 42, {{"zeta", 1}, {"alpha", "\xff"}}};
  EXPECT_EQ(engine_core::events::to_json_text(e),
            "{\"kind\":\"x.y\",\"at\":42,\"data\":{\"alpha\":\"\xEF\xBF\xBD\",\"zeta\":1}}");
}

TEST(EventBus, ASlowReceiverSkipsToTheOldestKeptEvent) {
  EventBus bus;
  auto r = bus.subscribe();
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

}  // namespace
