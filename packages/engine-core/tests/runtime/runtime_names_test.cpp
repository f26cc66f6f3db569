// Model names, runtime messages and the runtime log's tail: plain functions, no runtime.
#include <engine_core/model_choice/active_model.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/host/paths.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace engine_core;

// A name without a tag matches the same name with ":latest" on either side. The comparison is
// case-sensitive, another tag differs, and a doubled ":latest" counts as a different name.
// ":latest" and "" are therefore the same.
TEST(ModelNames, SameTag) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"llama3", "llama3", true},
      {"llama3", "llama3:latest", true},
      {"llama3:latest", "llama3", true},
      {"llama3:8b", "llama3", false},
      {"llama3", "Llama3", false},
      {"llama3:latest:latest", "llama3", false},
      {"llama3:latest", "llama3:latest", true},
      {":latest", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(active_model::same_tag(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// After the fixed prefix, the name is lowercased, and each character other than letters, digits,
// '.' and '_' becomes one "-". Dashes are trimmed from both ends but not merged: "--odd--" gives
// "odd", while a non-ASCII letter followed by a space gives "--". An empty model leaves only the
// prefix.
TEST(ModelNames, SessionAlias) {
  struct Case {
    const char *model, *alias;
  } cases[] = {
      {"Qwen3:8B", "zorvelle/s-qwen3-8b"},
      {"hf.co/Org/Model_v2.5:Q4_K_M", "zorvelle/s-hf.co-org-model_v2.5-q4_k_m"},
      {"--odd--", "zorvelle/s-odd"},
      {":latest:", "zorvelle/s-latest"},
      {"caf\xC3\xA9 m", "zorvelle/s-caf--m"},  // one "-" per character, not per byte
      {"", "zorvelle/s-"},
  };
  for (const auto& c : cases) EXPECT_EQ(active_model::session_alias(c.model), c.alias) << c.model;
}

// still_loaded gives nullopt for an empty list. Otherwise it names the models joined with ", " in
// the order given.
TEST(RuntimeText, StillLoadedAndErrorOf) {
  EXPECT_EQ(ollama::still_loaded({}), std::nullopt);
  EXPECT_EQ(ollama::still_loaded({"a", "b:latest"}),
            "The local runtime kept a, b:latest in memory. Try again in a moment.");
  struct Case {
    const char* body;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"error":"model not found"})", "model not found"},
      {R"({"error":{"message":"x"}})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // error_of returns "error" only when the body is a JSON object whose "error" is a string. Nested
  // objects, arrays, non-JSON text and an empty body give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ollama::error_of(c.body), c.error) << c.body;
}

// The tail keeps the last limit bytes, then drops everything up to and including the first
// newline. With no newline the cut is kept as it is. In the 8-byte UTF-8 case, a cut of 6 starts
// on a continuation byte and moves forward to the next character start, leaving 5 bytes, and a cut
// of 3 leaves only the last byte.
TEST(RuntimeText, LogTailStartsAtALineAndNeverInsideACharacter) {
  struct Case {
    std::string log;
    std::size_t limit;
    std::string tail;
  } cases[] = {
      {"short\n", 100, "short\n"},
      {"anything", 0, ""},
      {"one\ntwo\nthree\n", 9, "three\n"},               // "wo\nthree\n": from after the first break
      {"aaaaaaaaaaaaaaaa", 4, "aaaa"},                   // no break: the whole tail
      {"x\xC3\xA9y\xE2\x82\xACz", 6, "y\xE2\x82\xACz"},  // the cut falls inside "é"
      {"x\xC3\xA9y\xE2\x82\xACz", 3, "z"},               // and inside "€"
  };
  for (const auto& c : cases) EXPECT_EQ(ollama::log_tail(c.log, c.limit), c.tail) << c.log;
}

// binary_in prefers a program directly in the folder over bin/ and gives nullopt when neither
// exists. link_tree hard-links each file of the folder into the target.
TEST(RuntimeFolders, BinaryLinkSourcesAndLinkTree) {
  test_support::TempHome home;
  auto dir = ollama::runtime_dir();
  EXPECT_EQ(dir, home.data_root() / "engine" / "runtime" / "ollama-v0.35.1");
  EXPECT_EQ(ollama::binary_in(dir), std::nullopt);
  test_support::write_file(dir / "bin" / "ollama", "x");
  EXPECT_EQ(ollama::binary_in(dir), dir / "bin" / "ollama");
  test_support::write_file(dir / "ollama", "x");
  EXPECT_EQ(ollama::binary_in(dir), dir / "ollama");
  // The old engine folder is the runtime folder itself here, so it is left out.
  EXPECT_EQ(ollama::link_sources(), (std::vector<fs::path>{home.data_root() / "runtime" / "ollama-v0.35.1"}));

  auto target = home.path() / "linked";
  ASSERT_TRUE(ollama::link_tree(dir, target).has_value());
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((dir / "bin" / "ollama").c_str(), &a), 0);
  ASSERT_EQ(::stat((target / "bin" / "ollama").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "files are hard links";
  // A second link_tree into the same target fails because its names already exist.
  EXPECT_FALSE(ollama::link_tree(dir, target).has_value()) << "a name already there fails the walk";
}

}  // namespace
