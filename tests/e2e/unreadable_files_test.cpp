// Files in the engine's folders that do not read: a FIFO, a file far too big, bytes that are
// not the store's. None may hang the engine, and none is written over: each is kept aside as
// "<file>.bad" before the first write puts a new file in its place.
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

fs::path with_bad(const fs::path& p) { return fs::path(p.string() + ".bad"); }

fs::path secrets_file(const TempHome& home) {
  return home.path() / ".local" / "share" / "zorvelle-secrets" / "secrets.json";
}

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
}

bool fifo_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Waiting on a FIFO blocked every secret, and the stop with them.
TEST(UnreadableFiles, AFifoAtTheSecretStoreIsKeptAsideAndNeitherAWriteNorTheStopHangs) {
  TempHome home;
  const fs::path file = secrets_file(home);
  make_fifo(file);
  RunningEngine engine(home.path());

  HttpConn conn(engine.port());
  conn.timeout = std::chrono::seconds(20);  // a hang fails the test instead of stalling it
  auto headers = engine.hub();
  headers.emplace_back("content-type", "application/json");
  ASSERT_TRUE(
      conn.send(request_text("PUT", "/engine/v1/vault/API_KEY", headers, R"({"value":"k-123-secret"})")));
  auto put = conn.read_response();
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(fifo_at(with_bad(file)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_NE(read_file(file).find("k-123-secret"), std::string::npos);

  engine.process().signal(SIGINT);
  auto ended = engine.process().wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value()) << "SIGINT did not stop the engine";
  EXPECT_EQ(ended->status, 0) << ended->err;
}

// Every store's file, planted as each kind of file that does not read, then written through
// the store's route: the write lands, and what was there is kept aside untouched.
TEST(UnreadableFiles, AFileThatDoesNotReadIsKeptAsideNotWrittenOver) {
  enum class Kind { garbage, oversize, fifo };
  struct Store {
    std::string what, method, target, body;
    fs::path file;  // below the home folder
  };
  const fs::path root = ".zorvelle", engine_dir = root / "engine";
  const fs::path bot = root / "airdock" / "bots" / "gold";
  const std::vector<Store> stores = {
      {"bot plan", "PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"Gold"})",
       bot / "plan.json"},
      {"creation record", "PUT", "/engine/v1/creations/models/m1", R"({"id":"m1"})",
       root / "studio" / "models" / "m1.json"},
      {"brand", "PUT", "/engine/v1/brands/acme", R"({"id":"acme","name":"Acme","colors":{}})",
       root / "design-systems" / "acme.json"},
      {"notifications", "PUT", "/engine/v1/notifications", R"({"enabled":false})",
       engine_dir / "notifications.json"},
      {"appearance", "PUT", "/engine/v1/appearance", R"({"theme":"light"})", engine_dir / "appearance.json"},
      {"setup", "POST", "/engine/v1/setup/done", R"({"path":"cloud"})", engine_dir / "setup.json"},
      {"web access", "PUT", "/engine/v1/web/settings", R"({"access":"on"})", engine_dir / "web.json"},
      {"memory settings", "PUT", "/engine/v1/memory/settings", R"({"enabled":false})",
       engine_dir / "memory.json"},
      {"secure storage", "PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123-secret"})",
       ".local/share/zorvelle-secrets/secrets.json"},
  };
  // A version of the bot's plan that still reads: the save must not write over it.
  const std::string kept_version =
      R"({"id":"gold","name":"Gold before","version":1,"updatedAt":5,"steps":[],"triggers":[]})";
  constexpr std::uintmax_t kHuge = 200u << 20;  // sparse: no disk is used

  for (Kind kind : {Kind::garbage, Kind::oversize, Kind::fifo}) {
    const auto kind_name = kind == Kind::garbage ? "garbage" : kind == Kind::oversize ? "oversize" : "fifo";
    TempHome home;
    const fs::path version_1 = home.path() / bot / "versions" / "1.json";
    write_file(version_1, kept_version);
    for (const auto& s : stores) {
      const fs::path file = home.path() / s.file;
      fs::create_directories(file.parent_path());
      if (kind == Kind::fifo) {
        make_fifo(file);
      } else {
        write_file(file, "{ not the store's");
        if (kind == Kind::oversize) fs::resize_file(file, kHuge);
      }
    }
    RunningEngine engine(home.path());
    for (const auto& s : stores) {
      const fs::path file = home.path() / s.file;
      auto r = engine.call(s.method, s.target, s.body);
      EXPECT_EQ(r.status, 200) << kind_name << ", " << s.what << ": " << r.body;
      const fs::path aside = with_bad(file);
      if (kind == Kind::fifo) {
        EXPECT_TRUE(fifo_at(aside)) << kind_name << ", " << s.what;
      } else {
        std::error_code ec;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside))) << kind_name << ", " << s.what;
        EXPECT_EQ(fs::file_size(aside, ec), kind == Kind::oversize ? kHuge : 17u)
            << kind_name << ", " << s.what;
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << kind_name << ", " << s.what;
      EXPECT_LT(fs::file_size(file), 64u * 1024) << kind_name << ", " << s.what;
    }
    // The saved version went beside the one already there.
    EXPECT_EQ(read_file(version_1), kept_version) << kind_name;
    EXPECT_TRUE(fs::exists(home.path() / bot / "versions" / "2.json")) << kind_name;
  }
}

}  // namespace
