#include <engine_core/common/random.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ids = engine_core::random;

// Ids come from per-thread batches of random bytes: across several batches and threads each
// id is new and a well-formed version-4 UUID.
TEST(RandomIds, EveryIdIsNewAndVersionFourAcrossBatchesAndThreads) {
  constexpr int kPerThread = 200;  // several batches each
  std::vector<std::string> ids[2];
  auto draw = [](std::vector<std::string>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(ids::uuid_v4());
  };
  std::thread other(draw, std::ref(ids[1]));
  draw(ids[0]);
  other.join();

  std::set<std::string> seen;
  for (const auto& list : ids)
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[14], '4') << id;
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
    }
  EXPECT_EQ(seen.size(), 2u * kPerThread);
  EXPECT_EQ(ids::uuid_v4_hex().find_first_not_of("0123456789abcdef"), std::string::npos);
}
