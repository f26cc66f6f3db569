// The engine's files against a data folder something else has been at: links planted at the
// temporary names, temporary files a crash left, folders made open to every user.
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

fs::path with_tmp(const fs::path& p) { return fs::path(p.string() + ".tmp"); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every store writes through a temporary file of its own: a link planted at its name is
// replaced, and what it points to stays as it was, byte for byte.
TEST(StoredFiles, ALinkAtATemporaryNameIsNeverWrittenThrough) {
  TempHome home;
  const fs::path root = home.data_root(), engine_dir = root / "engine";
  struct Case {
    std::string what, method, target, body;
    std::vector<fs::path> files;
  } cases[] = {
      {"teams", "PUT", "/engine/v1/agents/scout",
       R"({"id":"scout","name":"Scout","systemPrompt":"Look.","allowedTools":[],"color":"#fff","icon":"Eye",)"
       R"("agentClass":"Scout","enableSmallTalk":false})",
       {root / "teams.json"}},
      {"vault and secure storage", "PUT", "/engine/v1/vault/API_KEY", R"({"value":"k-123-secret"})",
       {root / "airdock" / "vault.json", home.path() / ".local" / "share" / "zorvelle-secrets" / "secrets.json"}},
      {"bot plan", "PUT", "/engine/v1/airdock/bots/gold", R"({"id":"gold","name":"Gold"})",
       {root / "airdock" / "bots" / "gold" / "plan.json", root / "airdock" / "bots" / "gold" / "state.json"}},
      {"brand", "PUT", "/engine/v1/brands/acme", R"({"id":"acme","name":"Acme","colors":{}})",
       {root / "design-systems" / "acme.json"}},
      {"llm.json", "PUT", "/engine/v1/llm/expert", R"({"maxCalls":3})", {engine_dir / "llm.json"}},
      {"notifications", "PUT", "/engine/v1/notifications", R"({"enabled":false})",
       {engine_dir / "notifications.json"}},
      {"appearance", "PUT", "/engine/v1/appearance", R"({"theme":"light"})", {engine_dir / "appearance.json"}},
      {"setup", "POST", "/engine/v1/setup/done", R"({"path":"cloud"})", {engine_dir / "setup.json"}},
      {"web.json", "PUT", "/engine/v1/web/settings", R"({"access":"on"})", {engine_dir / "web.json"}},
  };
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  int n = 0;
  for (const auto& c : cases)
    for (const auto& file : c.files) {
      const fs::path target = outside / std::to_string(n++);
      write_file(target, "not the engine's");
      fs::create_directories(file.parent_path());
      fs::create_symlink(target, with_tmp(file));
    }
  RunningEngine engine(home.path());
  n = 0;
  for (const auto& c : cases) {
    auto r = engine.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    for (const auto& file : c.files) {
      EXPECT_EQ(read_file(outside / std::to_string(n++)), "not the engine's") << c.what << ": " << file;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what << ": " << file;
      EXPECT_EQ(mode_of(file), 0600u) << c.what << ": " << file;
      EXPECT_FALSE(fs::exists(fs::symlink_status(with_tmp(file)))) << c.what << ": " << file;
    }
  }
}

// At start the engine's own folders become private whatever their mode was, and the
// temporary files a crash left among creations and brands are gone; their files stay.
TEST(StoredFiles, StartMakesOwnFoldersPrivateAndClearsLeftovers) {
  TempHome home;
  const fs::path root = home.data_root();
  const std::vector<fs::path> folders = {root, root / "engine", root / "airdock", root / "engine" / "memory",
                                         root / "studio", root / "design-systems"};
  for (const auto& f : folders) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms(0755));
  }
  const std::vector<fs::path> leftovers = {root / "studio" / "models" / "m1.json.tmp",
                                           root / "studio" / "models" / "m1.glb.tmp",
                                           root / "design-systems" / "acme.json.tmp",
                                           root / "design-systems" / "acme" / "assets" / "logo.png.tmp"};
  const std::vector<fs::path> kept = {root / "studio" / "models" / "m1.json", root / "design-systems" / "acme.json"};
  for (const auto& p : leftovers) {
    fs::create_directories(p.parent_path());
    write_file(p, "half");
  }
  for (const auto& p : kept) write_file(p, "{}");

  RunningEngine engine(home.path());
  ASSERT_EQ(engine.call("GET", "/engine/v1/status").status, 200);  // start-up is over
  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(read_file(p), "{}") << p;
}

}  // namespace
