/*
 * Tests the studio store. save_cloud_image, save_cloud_video and save_cloud_model write
 * AI-labelled media plus a JSON record under the test home's data root, stamped through now_stamp
 * from a fake clock. Images and videos go to images/<UTC date> and videos/<UTC date> under a
 * random 32-hex id. Models go to studio/models as <project>/<version>.glb, a current <project>.glb
 * copy and a <project>.json project record. The tests cover record keys and values, errors that
 * name their folder, replacement through .tmp files, and concurrent saves.
 */
#include "media_fixtures.hpp"

#include <engine_core/studio/ai_label.hpp>
#include <engine_core/studio/studio.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <limits>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

namespace studio = engine_core::studio;
namespace ai_label = engine_core::ai_label;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace studio_fixtures;
using namespace std::chrono;

// Builds a UTC instant at millisecond precision from a civil date and optional time fields; going
// through sys_days keeps any time zone out.
sys_time<milliseconds> utc(year_month_day day, hours h = {}, minutes m = {}, seconds s = {},
                           milliseconds ms = {}) {
  return sys_days{day} + h + m + s + ms;
}

// Each test gets an isolated home and a fake clock preset to a fixed instant; at moves the clock,
// and clock.advance steps it.
class StudioStore : public ::testing::Test {
 protected:
  StudioStore() { at(utc(2026y / 12 / 10, 8h, 5min, 9s, 42ms)); }
  void at(system_clock::time_point t) { clock.set_wall(t); }
  fs::path images(const std::string& date) const { return home.data_root() / "images" / date; }
  fs::path models() const { return home.data_root() / "studio" / "models"; }
  json read_json(const fs::path& p) const { return json::parse(test_support::read_file(p)); }
  // Saves an image and returns its parsed record, read from the fixture's default day folder, so
  // the clock must still be on that day. It returns null JSON if the save failed.
  json image_record(const studio::ResultDetails& d, const std::string& bytes = "not an image") {
    auto id = studio::save_cloud_image(bytes, d, clock);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id ? read_json(images("2026-12-10") / (*id + ".json")) : json();
  }
  studio::ResultDetails model_details(std::string prompt = "a chair") {
    studio::ResultDetails d;
    d.prompt = std::move(prompt);
    d.model = "Mesh One";
    d.model_id = "mesh-1";
    return d;
  }
  // The smallest GLB used here: its JSON holds only the asset version.
  std::string a_glb() const { return glb(R"({"asset":{"version":"2.0"}})"); }

  test_support::TempHome home;
  platform::FakeClock clock;
};

}  // namespace

// Stamps truncate rather than round, so 42 ms plus 999 µs prints .042. An instant before the
// epoch, by 1 ms or by months, clamps to 1970-01-01T00:00:00.000Z. date must equal the first 10
// characters of stamp.
TEST_F(StudioStore, StampsAreUtcWithTruncatedMillisecondsAndTheEpochBefore1970) {
  struct Case {
    system_clock::time_point t;
    const char* stamp;
  } cases[] = {
      {utc(2026y / 12 / 10, 8h, 5min, 9s, 42ms) + microseconds(999), "2026-12-10T08:05:09.042Z"},
      {utc(2024y / 2 / 29, 23h, 59min, 59s, 999ms), "2024-02-29T23:59:59.999Z"},
      {utc(1970y / 1 / 1) - milliseconds(1), "1970-01-01T00:00:00.000Z"},
      {utc(1969y / 7 / 20, 20h, 17min), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    at(c.t);
    auto s = studio::now_stamp(clock);
    EXPECT_EQ(s.stamp, c.stamp);
    EXPECT_EQ(s.date, std::string(c.stamp).substr(0, 10));
  }
}

// One millisecond before midnight the image goes to the earlier day's folder. Advancing 1 ms
// crosses into the next folder with a stamp of 00:00:00.000. Ids are 32 lowercase hex digits and
// differ between saves.
TEST_F(StudioStore, ImagesLandInTheFolderOfTheirUtcDayEachWithANewId) {
  studio::ResultDetails d;
  at(utc(2026y / 12 / 9, 23h, 59min, 59s, 999ms));
  auto late = studio::save_cloud_image(png_1x1(), d, clock);
  clock.advance(milliseconds(1));
  auto first = studio::save_cloud_image(png_1x1(), d, clock);
  clock.advance(milliseconds(300));
  auto second = studio::save_cloud_image(png_1x1(), d, clock);
  ASSERT_TRUE(late && first && second);
  EXPECT_TRUE(fs::exists(images("2026-12-09") / (*late + ".png")));
  EXPECT_EQ(read_json(images("2026-12-09") / (*late + ".json"))["createdAt"], "2026-12-09T23:59:59.999Z");
  for (const auto& id : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(fs::exists(images("2026-12-10") / (id + ".png"))) << id;
  }
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_json(images("2026-12-10") / (*first + ".json"))["createdAt"], "2026-12-10T00:00:00.000Z");
}

// Whatever the bytes, even a JPEG, the file is named .png and holds exactly ai_label::label(bytes,
// model, composite). composite is true when refs is non-empty. The stored file has mode 0600.
TEST_F(StudioStore, ImageIsStoredLabelledAsPngWhateverItHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> refs;
  } cases[] = {
      {"a PNG from a prompt", png_1x1(), {}},
      {"a PNG from a given image", png_1x1(), {"image:abc"}},
      {"a JPEG", "\xFF\xD8\xFF\xE0 jpeg bytes", {}},
  };
  for (const auto& c : cases) {
    studio::ResultDetails d;
    d.model = "Flux";
    d.refs = c.refs;
    auto id = studio::save_cloud_image(c.bytes, d, clock);
    ASSERT_TRUE(id.has_value()) << c.what;
    auto stored = test_support::read_file(images("2026-12-10") / (*id + ".png"));
    EXPECT_EQ(stored, ai_label::label(c.bytes, "Flux", !c.refs.empty())) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat((images("2026-12-10") / (*id + ".png")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
}

// The record takes its size from the PNG IHDR only when the header gives a non-zero width and
// height; otherwise the asked width and height are used. With neither, both keys are null. For
// example, IHDR 1536x1024 beats the asked 1024x1024, but IHDR 0x1024 falls back to 1024x1024.
TEST_F(StudioStore, ThePngHeaderSizeWinsOnlyWhenBothSidesAreSet) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint32_t> asked_w, asked_h;
    json width, height;
  } cases[] = {
      {"header 1536x1024", kPngSignature + ihdr(1536, 1024) + iend(), 1024, 1024, 1536, 1024},
      {"header width 0", kPngSignature + ihdr(0, 1024) + iend(), 1024, 1024, 1024, 1024},
      {"not a PNG, asked", "GIF89a.......................", 512, 768, 512, 768},
      {"not a PNG, not asked", "GIF89a.......................", {}, {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    studio::ResultDetails d;
    d.width = c.asked_w;
    d.height = c.asked_h;
    auto r = image_record(d, c.bytes);
    EXPECT_EQ(r["width"], c.width) << c.what;
    EXPECT_EQ(r["height"], c.height) << c.what;
  }
}

// The record has sorted keys, two-space indent and no final newline. credits is divided by count
// and rounded to three decimals: 10 / 3 gives 3.333. message is trimmed and parentId is the first
// ref.
TEST_F(StudioStore, ImageRecordFileIsSortedPrettyJsonWithoutFinalNewline) {
  studio::ResultDetails d;
  d.credits = 10;
  d.count = 3;
  d.prompt = "a fox";
  d.model = "Flux";
  d.model_id = "flux-3";
  d.refs = {"r1", "r2"};
  d.message = "  make it red ";
  d.brand_id = "b1";
  d.app = "airdock";
  d.gen_ms = 1234;
  auto id = studio::save_cloud_image("not a png", d, clock);
  ASSERT_TRUE(id.has_value());
  const std::string expected =
      "{\n"
      "  \"app\": \"airdock\",\n"
      "  \"brandId\": \"b1\",\n"
      "  \"createdAt\": \"2026-12-10T08:05:09.042Z\",\n"
      "  \"credits\": 3.333,\n"
      "  \"genMs\": 1234,\n"
      "  \"height\": null,\n"
      "  \"id\": \"" +
      *id +
      "\",\n"
      "  \"message\": \"make it red\",\n"
      "  \"model\": \"Flux\",\n"
      "  \"modelId\": \"flux-3\",\n"
      "  \"parentId\": \"r1\",\n"
      "  \"path\": \"\",\n"
      "  \"prompt\": \"a fox\",\n"
      "  \"provider\": \"zorvelle\",\n"
      "  \"refs\": [\n    \"r1\",\n    \"r2\"\n  ],\n"
      "  \"width\": null\n"
      "}";
  EXPECT_EQ(test_support::read_file(images("2026-12-10") / (*id + ".json")), expected);
}

// count 0 leaves credits whole, and 0.0625 rounds half away from zero to 0.063. A blank message is
// dropped, and refs and parentId are absent when refs is empty. app is kept for "airdock" but
// dropped for "hub", "Airdock" and "airdock ".
TEST_F(StudioStore, OptionalKeysOfTheImageRecord) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<double> credits;
    std::uint64_t count;
    std::optional<std::string> message;
    std::vector<std::string> refs;
    std::string app;
    // A null value here means the key must not appear in the record.
    json expected;  // the keys that vary; null value = key absent
  } cases[] = {
      {"credits shared by count",
       10.0,
       3,
       {},
       {},
       "hub",
       {{"credits", 3.333},
        {"message", nullptr},
        {"refs", nullptr},
        {"parentId", nullptr},
        {"app", nullptr}}},
      {"count 0 keeps the whole",
       10.0,
       0,
       " \t",
       {"only"},
       "airdock",
       {{"credits", 10.0},
        {"message", nullptr},
        {"refs", json::array({"only"})},
        {"parentId", "only"},
        {"app", "airdock"}}},
      {"halves round away from zero",
       0.0625,
       1,
       "x",
       {},
       "Airdock",
       {{"credits", 0.063}, {"message", "x"}, {"app", nullptr}}},
      {"no credits", {}, 2, {}, {}, "airdock ", {{"credits", nullptr}, {"app", nullptr}}},
  };
  for (const auto& c : cases) {
    studio::ResultDetails d;
    d.credits = c.credits;
    d.count = c.count;
    d.message = c.message;
    d.refs = c.refs;
    d.app = c.app;
    auto r = image_record(d);
    for (const auto& [key, value] : c.expected.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(r.contains(key)) << c.what << ": " << key;
      } else {
        EXPECT_EQ(r[key], value) << c.what << ": " << key;
      }
    }
  }
  // An infinite credits value keeps the key but writes null, since JSON has no infinity.
  studio::ResultDetails d;
  d.credits = inf;
  auto r = image_record(d);
  EXPECT_TRUE(r.contains("credits") && r["credits"].is_null()) << r;
  d.credits = 10.0;
  d.count = 0;
  // With credits 10 and count 0 the text holds 10.0, so a whole value is written as a
  // floating-point number, not an integer.
  auto id = studio::save_cloud_image("x", d, clock);
  EXPECT_NE(test_support::read_file(images("2026-12-10") / (*id + ".json")).find("\"credits\": 10.0,"),
            std::string::npos)
      << "a whole value stays a floating-point number";
}

// The video record holds seconds, audio true, a null posterPath even when a poster is given, and
// sourceImageId. The poster is stored as given in <id>.png beside the labelled <id>.mp4. The
// second save shows that missing seconds give a null key, a missing source id drops its key, and
// no poster means no .png.
TEST_F(StudioStore, VideoRecordsAudioNoPosterPathAndItsSource) {
  studio::ResultDetails d;
  d.model = "Veo";
  d.seconds = 8;
  d.source_image_id = "img1";
  d.app = "airdock";
  d.refs = {};
  auto poster = png_1x1();
  auto id = studio::save_cloud_video(mp4_skeleton(), poster, d, clock);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto folder = home.data_root() / "videos" / "2026-12-10";
  auto r = read_json(folder / (*id + ".json"));
  EXPECT_EQ(r["seconds"], 8);
  EXPECT_EQ(r["audio"], true);
  EXPECT_TRUE(r.contains("posterPath") && r["posterPath"].is_null());
  EXPECT_EQ(r["sourceImageId"], "img1");
  EXPECT_FALSE(r.contains("app")) << "only images keep the app";
  EXPECT_EQ(test_support::read_file(folder / (*id + ".png")), poster) << "the poster as given";
  EXPECT_EQ(test_support::read_file(folder / (*id + ".mp4")), ai_label::label(mp4_skeleton(), "Veo", false));

  studio::ResultDetails bare;
  auto plain = studio::save_cloud_video(mp4_skeleton(), std::nullopt, bare, clock);
  ASSERT_TRUE(plain.has_value());
  auto r2 = read_json(folder / (*plain + ".json"));
  EXPECT_TRUE(r2.contains("seconds") && r2["seconds"].is_null());
  EXPECT_FALSE(r2.contains("sourceImageId"));
  EXPECT_FALSE(fs::exists(folder / (*plain + ".png")));
}

// images, videos and studio are each made a plain file, so creating a folder there fails. Each
// error names the folder by its role, and a blocked studio reports the models folder.
TEST_F(StudioStore, FolderFailuresSayWhichFolder) {
  fs::create_directories(home.data_root());
  for (const char* blocked : {"images", "videos", "studio"})
    test_support::write_file(home.data_root() / blocked, "");
  auto image = studio::save_cloud_image("x", {}, clock);
  auto video = studio::save_cloud_video("x", std::nullopt, {}, clock);
  auto model = studio::save_cloud_model("p", "v", a_glb(), {}, clock);
  ASSERT_FALSE(image || video || model);
  EXPECT_TRUE(image.error().starts_with("Could not create the images folder: ")) << image.error();
  EXPECT_TRUE(video.error().starts_with("Could not create the videos folder: ")) << video.error();
  EXPECT_TRUE(model.error().starts_with("Could not create the models folder: ")) << model.error();
}

// The labelled GLB is written both as the version file and as the project's current copy. A stale
// <project>.png preview is removed, and no .json.tmp is left behind. The record is compact with
// sorted keys, and title and request are the trimmed prompt. credits stays whole at 10.0 even
// though count is 4, and a new version starts with issues 0 and an empty reply.
TEST_F(StudioStore, ModelVersionsBecomeTheProjectsCurrentModel) {
  auto d = model_details("  a chair  ");
  d.credits = 10;
  d.count = 4;
  d.refs = {"image:a"};
  test_support::write_file(models() / "p1.png", "old preview");
  ASSERT_TRUE(studio::save_cloud_model("p1", "v1", a_glb(), d, clock).has_value());
  const auto labelled = ai_label::label(a_glb(), "Mesh One", false);
  EXPECT_EQ(test_support::read_file(models() / "p1" / "v1.glb"), labelled);
  EXPECT_EQ(test_support::read_file(models() / "p1.glb"), labelled);
  EXPECT_FALSE(fs::exists(models() / "p1.png")) << "the preview shows an older version";
  EXPECT_FALSE(fs::exists(models() / "p1.json.tmp"));

  const auto text = test_support::read_file(models() / "p1.json");
  auto record = json::parse(text);
  EXPECT_EQ(text, record.dump()) << "compact, keys in byte order";
  EXPECT_EQ(record, json::parse(R"({"createdAt":"2026-12-10T08:05:09.042Z","currentVersionId":"v1","id":"p1",
      "messages":[],"title":"a chair","updatedAt":"2026-12-10T08:05:09.042Z",
      "versions":[{"createdAt":"2026-12-10T08:05:09.042Z","credits":10.0,"file":"v1.glb","id":"v1",
                   "issues":0,"modelId":"mesh-1","modelName":"Mesh One","refs":["image:a"],"reply":"",
                   "request":"a chair"}]})"));
}

// An existing record keeps its title, its messages and keys the store does not manage, such as
// color. The versions list is capped at 30 by dropping the oldest: after 31 saves v1 is gone and
// v2 to v31 remain, while v1.glb stays on disk. Each save's message becomes that version's
// request.
TEST_F(StudioStore, TheProjectRecordKeepsTheNewest30AndTheAppsOwnKeys) {
  test_support::write_file(
      models() / "p1.json",
      R"({"id":"p1","title":"Mine","createdAt":"x","messages":[{"role":"user"}],"color":"red"})");
  for (int i = 1; i <= 31; ++i) {
    // Stepping the clock gives every version its own stamp.
    clock.advance(seconds(1));
    auto n = std::to_string(i);
    auto d = model_details();
    d.message = "version " + n;
    ASSERT_TRUE(studio::save_cloud_model("p1", fmt::format("v{}", n), a_glb(), d, clock).has_value()) << i;
  }
  auto record = read_json(models() / "p1.json");
  ASSERT_EQ(record["versions"].size(), 30u);
  EXPECT_EQ(record["versions"][0]["id"], "v2");
  EXPECT_EQ(record["versions"][29]["id"], "v31");
  EXPECT_EQ(record["versions"][29]["request"], "version 31");
  EXPECT_EQ(record["currentVersionId"], "v31");
  EXPECT_EQ(record["color"], "red");
  EXPECT_EQ(record["title"], "Mine");
  EXPECT_EQ(record["messages"], json::parse(R"([{"role":"user"}])"));
  EXPECT_EQ(fs::exists(models() / "p1" / "v1.glb"), true) << "older files stay; only the record forgets them";
}

// A missing, unparsable, array or text record is replaced by a new one holding only the store's
// seven keys. Any old content is kept in <project>.json.bad. The title is the trimmed prompt cut
// to 80 bytes, or "3D model" when the prompt is blank: a 100-x prompt gives 80 x.
TEST_F(StudioStore, AnUnusableProjectRecordStartsFreshWithoutStaleKeys) {
  const std::string long_request(100, 'x');
  struct Case {
    const char* what;
    std::optional<std::string> existing;
    std::string prompt;
    std::string title;
  } cases[] = {
      {"missing", std::nullopt, "a lamp", "a lamp"},
      {"not JSON", "{\"color\":\"red\",", "  ", "3D model"},
      {"an array", R"([{"color":"red"}])", long_request, std::string(80, 'x')},
      {"a text", R"("color")", "a lamp", "a lamp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto project = "p" + std::to_string(++n);
    if (c.existing) test_support::write_file(models() / (project + ".json"), *c.existing);
    ASSERT_TRUE(studio::save_cloud_model(project, "v1", a_glb(), model_details(c.prompt), clock).has_value());
    auto record = read_json(models() / (project + ".json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "currentVersionId", "id", "messages", "title",
                                              "updatedAt", "versions"}))
        << c.what;
    EXPECT_EQ(record["title"].get<std::string>(), c.title) << c.what;
    EXPECT_EQ(record["versions"].size(), 1u) << c.what;
    // What was there is kept for the user, not written over.
    const auto aside = models() / (project + ".json.bad");
    if (c.existing)
      EXPECT_EQ(test_support::read_file(aside), *c.existing) << c.what;
    else
      EXPECT_FALSE(fs::exists(aside)) << c.what;
  }
}

// An id over 64 bytes, containing '_', empty, or containing a path separator fails, and so do
// bytes not starting with the GLB magic. Each returns a fixed error text, and no studio folder is
// created at all. The last call shows that 64 bytes, uppercase and '-' are accepted, and that only
// the 4-byte magic is checked: "glTF" alone is stored as it is.
TEST_F(StudioStore, BadIdsAndNonGlbBytesWriteNothing) {
  struct Case {
    std::string project, version, bytes, error;
  } cases[] = {
      {"p", std::string(65, 'v'), a_glb(), "Invalid 3D project id."},
      {"p", "v_1", a_glb(), "Invalid 3D project id."},
      {"", "v", a_glb(), "Invalid 3D project id."},
      {"../p", "v", a_glb(), "Invalid 3D project id."},
      {"p", "v", "glT", "The model did not come back as a GLB file."},
      {"p", "v", png_1x1(), "The model did not come back as a GLB file."},
  };
  for (const auto& c : cases) {
    auto r = studio::save_cloud_model(c.project, c.version, c.bytes, model_details(), clock);
    ASSERT_FALSE(r.has_value()) << c.project << "/" << c.version;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home.data_root() / "studio"));
  EXPECT_TRUE(
      studio::save_cloud_model(std::string(64, 'P'), "A-1", "glTF", model_details(), clock).has_value())
      << "64 bytes and the magic alone pass";
  EXPECT_EQ(test_support::read_file(models() / (std::string(64, 'P') + ".glb")), "glTF");
}

TEST_F(StudioStore, AFailedModelWriteLeavesTheListedModelWhole) {
  ASSERT_TRUE(studio::save_cloud_model("p1", "v1", a_glb(), model_details(), clock).has_value());
  const auto before = test_support::read_file(models() / "p1.glb");
  fs::create_directories(models() / "p1.glb.tmp");  // the new copy cannot be written
  auto failed = studio::save_cloud_model("p1", "v2", glb(R"({"asset":{"version":"2.0"},"nodes":[]})"),
                                         model_details(), clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Could not save the model: ")) << failed.error();
  EXPECT_EQ(test_support::read_file(models() / "p1.glb"), before);
  fs::remove(models() / "p1.glb.tmp");

  fs::create_directories(models() / "p1.json.tmp");  // the record cannot be written
  auto no_record = studio::save_cloud_model("p1", "v3", a_glb(), model_details(), clock);
  ASSERT_FALSE(no_record.has_value());
  EXPECT_TRUE(no_record.error().starts_with("Could not save the model details: ")) << no_record.error();
  EXPECT_TRUE(fs::exists(models() / "p1" / "v3.glb")) << "the model files stay";
  EXPECT_EQ(read_json(models() / "p1.json")["currentVersionId"], "v1");
}

// Eight threads released together each save three versions of one project. All 24 must end up in
// the record, so no save's read-modify-write of the JSON record may overwrite another's.
TEST_F(StudioStore, ConcurrentSavesOfOneProjectKeepEveryVersion) {
  constexpr int kThreads = 8, kEach = 3;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // arrive_and_wait holds each thread until all eight have arrived, so their saves overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto version = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!studio::save_cloud_model("shared", version, a_glb(), model_details(), clock)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto record = read_json(models() / "shared.json");
  EXPECT_EQ(record["versions"].size(), static_cast<std::size_t>(kThreads * kEach));
  // The current version must match the last entry appended, so the pointer and the versions list
  // are updated together.
  EXPECT_EQ(record["currentVersionId"], record["versions"].back()["id"]);
}
