// The library at start-up, black-box: the real binary with a fresh or a damaged HOME.
#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class LibraryE2eTest : public ::testing::Test {
 protected:
  ~LibraryE2eTest() override { fs::remove_all(home_); }
  fs::path home_ = make_temp_dir();
  fs::path library_ = home_ / ".zorvelle" / "library";
};

TEST_F(LibraryE2eTest, AFreshHomeGetsNoLibraryFolder) {
  RunningEngine engine(home_);
  EXPECT_EQ(engine.call("GET", "/engine/v1/ping").status, 200);
  EXPECT_FALSE(fs::exists(library_));
}

TEST_F(LibraryE2eTest, AnIndexThatDoesNotReadIsKeptAsideAndNoted) {
  // One registration lacks its createdAt: the whole file does not read.
  const std::string damaged =
      R"({"registered":[{"id":"0123456789abcdef0123456789abcdef","title":"T","path":"/tmp","sourceApp":"hub"}],)"
      R"("links":{}})";
  write_file(library_ / "index.json", damaged);
  RunningEngine engine(home_);
  EXPECT_EQ(engine.call("GET", "/engine/v1/ping").status, 200);
  EXPECT_FALSE(fs::exists(library_ / "index.json"));
  EXPECT_EQ(read_file(library_ / "index.json.bad"), damaged);

  int noted = 0;
  for (const auto& line : log_lines(home_))
    if (line.substr(line.find(' ') + 1).starts_with("library: ")) ++noted;
  EXPECT_EQ(noted, 1);
}

}  // namespace
