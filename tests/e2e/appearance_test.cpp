// The shared appearance, black-box: one engine with a fresh HOME, the Hub and the IDE
// registered; the file is laid out by hand for the reads.
#include <nlohmann/json.hpp>

#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Tests the engine's appearance endpoint from outside the process. GET reads
// engine/appearance.json under the data root and answers a full record of theme, font, weight and
// saved. PUT is stored only when it comes from the hub's own credentials, and a stored save is
// written back to that file and announced as appearance.changed. One engine over a fresh home is
// shared by the suite, with the ide client registered before start-up. Each test begins with the
// file removed, so its first read sees the defaults. kDefaults is the answer when no file can be
// read as a record.
const std::string kDefaults = R"({"theme":"dark","font":"manrope","weight":"regular","saved":false})";
// Differs from kDefaults only in saved:true: any file the engine reads as a record marks the
// answer saved, even when every one of its values fell back to a default.
const std::string kSavedDefaults = R"({"theme":"dark","font":"manrope","weight":"regular","saved":true})";

class AppearanceE2e : public ::testing::Test {
 protected:
  // Order matters: the home must exist before the ide client is registered in it, and the
  // registration must come before the engine starts so the engine knows that client.
  static void SetUpTestSuite() {
    home_ = new TempHome();
    ide_ = new std::string(register_client(home_->path(), "ide"));
    engine_ = new RunningEngine(home_->path());
  }
  // Reverse of set-up: the engine is stopped before the home it runs in is deleted.
  static void TearDownTestSuite() {
    delete engine_;
    delete ide_;
    delete home_;
  }
  // A file left by an earlier test would change the first GET of the next one; a missing file
  // makes fs::remove return false rather than throw.
  void SetUp() override { fs::remove(file()); }

  static fs::path file() { return home_->data_root() / "engine/appearance.json"; }
  // Calls with the registered ide secret; as_hub below goes through plain call(), which is the
  // only caller whose PUT is stored here.
  static HttpResponse as_ide(std::string_view method, std::string_view body = {}) {
    return engine_->call_as(*ide_, method, "/engine/v1/appearance", body);
  }
  static HttpResponse as_hub(std::string_view method, std::string_view body = {}) {
    return engine_->call(method, "/engine/v1/appearance", body);
  }

  static TempHome* home_;
  static std::string* ide_;
  static RunningEngine* engine_;
};

TempHome* AppearanceE2e::home_ = nullptr;
std::string* AppearanceE2e::ide_ = nullptr;
RunningEngine* AppearanceE2e::engine_ = nullptr;

TEST_F(AppearanceE2e, ReadsWhateverTheFileHoldsAsAWholeAppearance) {
  // With no file at all the answer is the defaults, not saved.
  auto none = as_ide("GET");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, kDefaults);

  struct Case {
    std::string file;
    std::string answer;
  };
  // Rows after the first comment are still read as records: each rejected value falls back alone,
  // and a three-element array is read by position as theme, font, weight. Rows after the second
  // comment make the whole file unreadable: null or non-string values, duplicate keys, trailing
  // text, a second document, arrays of two or four elements, a bare string, non-JSON and an empty
  // file. Trailing whitespace after a record is still accepted.
  const Case cases[] = {
      {"{}", kSavedDefaults},
      {R"({"theme":"light","font":"figtree","weight":"medium","saved":false,"extra":[1]})",
       R"({"theme":"light","font":"figtree","weight":"medium","saved":true})"},
      // Values outside the lists are replaced one by one; the file still counts as saved.
      {R"({"theme":"Light","font":"comic","weight":"bold"})", kSavedDefaults},
      {R"({"font":"comic","theme":"system"})", R"({"theme":"system","font":"manrope","weight":"regular","saved":true})"},
      {R"(["light","host","medium"])", R"({"theme":"light","font":"host","weight":"medium","saved":true})"},
      {"{\"theme\":\"light\"}\n\t ", R"({"theme":"light","font":"manrope","weight":"regular","saved":true})"},
      // Not the record: the defaults, not saved.
      {R"({"font":null})", kDefaults},
      {R"({"font":3})", kDefaults},
      {R"({"theme":"light","theme":"light"})", kDefaults},
      {R"({"theme":"light"} x)", kDefaults},
      {R"({"theme":"light"}{})", kDefaults},
      {R"(["light","host"])", kDefaults},
      {R"(["light","host","medium","x"])", kDefaults},
      {"\"dark\"", kDefaults},
      {"not json", kDefaults},
      {"", kDefaults},
  };
  // The file is rewritten before every GET, so each answer shows the engine rereading the file
  // rather than keeping an earlier read.
  for (const auto& c : cases) {
    write_file(file(), c.file);
    auto r = as_ide("GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer) << c.file;
  }
}

TEST_F(AppearanceE2e, OnlyTheHubStoresItAndEveryAppIsTold) {
  // Another app's body is read first, then refused; the file stays as it was.
  write_file(file(), R"({"theme":"light"})");
  auto refused = as_ide("PUT", R"({"theme":"system"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("hub_only", "Only Zorvelle Hub can do this."));
  // An invalid body from the ide answers 422, not 403, so the body is checked before the caller
  // is.
  EXPECT_EQ(as_ide("PUT", R"({"theme":1})").status, 422);
  EXPECT_EQ(as_hub("PUT", R"({"theme":null})").status, 422);
  // None of the three refused PUTs touched the file.
  EXPECT_EQ(read_file(file()), R"({"theme":"light"})");

  // Opened before any save so that each save's appearance.changed can be awaited in turn by
  // next_of.
  EventReader events(*engine_);
  struct Case {
    std::string body;
    std::string stored;
  };
  // Fields missing from the body take the defaults, not the stored values: the last row omits
  // theme and stores dark even though the row before stored light. saved in the body is ignored
  // and always stored as true, and unknown members such as size are dropped.
  const Case cases[] = {
      {"{}", kSavedDefaults},
      {R"({"theme":"blue","font":"Inter","weight":"bold"})", kSavedDefaults},
      {R"({"theme":"light","saved":false})", R"({"theme":"light","font":"manrope","weight":"regular","saved":true})"},
      {R"({"font":"bricolage","weight":"medium","size":14})",
       R"({"theme":"dark","font":"bricolage","weight":"medium","saved":true})"},
  };
  for (const auto& c : cases) {
    auto r = as_hub("PUT", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.stored) << c.body;
    auto announced = events.next_of({"appearance.changed"});
    EXPECT_EQ(announced.data, json::parse(c.stored)) << c.body;
    // One member a line, in record order, no final newline.
    auto v = json::parse(c.stored);
    // Two-space indent, members in theme, font, weight, saved order.
    EXPECT_EQ(read_file(file()), "{\n  \"theme\": \"" + v["theme"].get<std::string>() + "\",\n  \"font\": \"" +
                                     v["font"].get<std::string>() + "\",\n  \"weight\": \"" +
                                     v["weight"].get<std::string>() + "\",\n  \"saved\": true\n}");
    EXPECT_EQ(as_ide("GET").body, c.stored);
  }
  // After saving, the file's mode is exactly owner read and write.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AppearanceE2e, AFailedSaveKeepsTheFileAndAnnouncesNothing) {
  // Answered once start-up, which clears leftovers at temporary names, is over.
  ASSERT_EQ(as_ide("GET").status, 200);
  write_file(file(), R"({"theme":"light"})");
  // The save passes through this name with .tmp appended; a directory there makes the write fail.
  const auto tmp = file().string() + ".tmp";
  fs::create_directory(tmp);
  EventReader events(*engine_);
  auto failed = as_hub("PUT", R"({"theme":"system"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("save_failed", "Is a directory (os error 21)"));
  // The failed save left the earlier contents in place.
  EXPECT_EQ(read_file(file()), R"({"theme":"light"})");

  fs::remove(tmp);
  ASSERT_EQ(as_hub("PUT", R"({"weight":"medium"})").status, 200);
  // The first appearance.changed the reader sees is this save's, so the failed save announced
  // nothing.
  EXPECT_EQ(events.next_of({"appearance.changed"}).data["weight"], "medium");
}

// Twelve hub saves run at once, with themes cycling dark, light, system. All must succeed, and the
// stored record must be one complete record. The theme depends on which save landed last, so only
// the tail is checked: font mona from every body and default weight. No .tmp file may be left
// behind.
TEST_F(AppearanceE2e, SavesAtTheSameMomentAllLandWhole) {
  const std::string themes[] = {"dark", "light", "system"};
  std::vector<int> statuses(12);
  std::vector<std::thread> savers;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    savers.emplace_back([&, i] {
      statuses[i] = as_hub("PUT", json{{"theme", themes[i % 3]}, {"font", "mona"}}.dump()).status;
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(statuses, std::vector<int>(12, 200));
  auto stored = as_ide("GET");
  EXPECT_TRUE(stored.body.find(R"("font":"mona","weight":"regular","saved":true})") != std::string::npos)
      << stored.body;
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

}  // namespace
