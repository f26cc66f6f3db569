/*
 * Checks that parse_meminfo converts kB to bytes and ignores missing or malformed keys, that
 * ProcMemory reads its file again on each call, and that this machine's real figures are sensible.
 */
#include <platform/memory.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

TEST(Meminfo, TotalAndAvailableInBytes) {
  struct Case {
    std::string text;
    std::uint64_t total, available;
  } cases[] = {
      {"MemTotal:       16318504 kB\nMemFree:          906132 kB\nMemAvailable:    9470136 kB\n",
       16'710'148'096, 9'697'419'264},
      {"MemFree: 5 kB\nMemAvailable: 2 kB", 0, 2048},  // no MemTotal
      {"MemTotal: junk\nMemAvailableX: 4 kB\n", 0, 0},
      {"", 0, 0},
  };
  // For example, 16318504 kB × 1024 = 16,710,148,096 bytes. "junk" has no digits, so it gives 0,
  // and MemAvailableX is a different key.
  for (const auto& c : cases) {
    auto facts = platform::parse_meminfo(c.text);
    EXPECT_EQ(facts.total, c.total) << c.text;
    EXPECT_EQ(facts.available, c.available) << c.text;
  }
}

TEST(Meminfo, ReadsTheFileAfreshAndTheMachineHasMemory) {
  auto dir = test_support::make_temp_dir();
  auto file = dir / "meminfo";
  platform::ProcMemory mem(file);
  // A file that cannot be opened gives default figures, not an error.
  EXPECT_EQ(mem.read().total, 0u);  // missing file
  test_support::write_file(file, "MemTotal: 4 kB\nMemAvailable: 1 kB\n");
  EXPECT_EQ(mem.read().total, 4096u);
  test_support::write_file(file, "MemTotal: 8 kB\nMemAvailable: 1 kB\n");
  EXPECT_EQ(mem.read().total, 8192u);
  std::filesystem::remove_all(dir);

  auto real = platform::system_memory()->read();
  EXPECT_GT(real.total, 0u);
  EXPECT_GT(real.available, 0u);
  EXPECT_LE(real.available, real.total);
}
