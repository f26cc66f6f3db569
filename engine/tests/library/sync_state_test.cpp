// Cloud backup's record and rules: the status shape, the choices file, retry delays,
// failure sentences, what is due, and how backend answers are read.
#include "library/sync_state.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine::library_sync;
using engine_core::library::Item;
using engine_core::library::Kind;
using nlohmann::json;

// Comparing the whole dump, not parsed JSON, pins the key order as well as the values. A default
// record is disabled and idle, every count is 0, kinds is an empty array, and the four keys
// without a value come out as null rather than being left out.
TEST(SyncState, AFreshRecordShowsAllThirteenKeysInOrderWithNulls) {
  EXPECT_EQ(status_json(SyncState{}).dump(),
            R"({"enabled":false,"state":"idle","plan":null,"usedBytes":0,"limitBytes":0,"kinds":[],)"
            R"("maxObjectBytes":0,"backedUp":0,"waiting":0,"failed":0,"current":null,"message":null,)"
            R"("lastSyncAt":null})");
}

// Each attempt doubles the delay, starting from 1 minute: attempt n waits 2^(n-1) minutes. Attempt
// 9 waits 256. Attempt 10 would wait 512, but it is held at the 360-minute ceiling, and so is
// every later attempt. The largest possible attempt number must also give exactly 360.
TEST(SyncState, RetryDelaysGrowToSixHours) {
  const std::uint64_t minutes[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 360, 360};
  for (std::uint32_t attempt = 1; attempt <= 11; ++attempt)
    EXPECT_EQ(retry_minutes(attempt), minutes[attempt - 1]) << "attempt " << attempt;
  EXPECT_EQ(retry_minutes(UINT32_MAX), 360u);
}

// The five known codes each become a fixed sentence. "Upload failed (HTTP 403)." is not a code and
// comes back unchanged. Any other code, including an empty one, is put inside a generic sentence
// that names it in brackets.
TEST(SyncState, FailureCodesBecomeSentences) {
  const std::pair<std::string, std::string> cases[] = {
      {"invalid_item", "Zorvelle did not accept this item. It is tried again later."},
      {"kind_not_in_plan", "Your plan does not back up this kind of item."},
      {"object_too_large", "This file is larger than your plan allows for one item."},
      {"upload_incomplete", "The file did not finish uploading. It is tried again later."},
      {"storage_unavailable", "Cloud backup is not available right now. It is tried again later."},
      {"Upload failed (HTTP 403).", "Upload failed (HTTP 403)."},
      {"upload_refused", "The upload failed (upload_refused). It is tried again later."},
      {"", "The upload failed (). It is tried again later."},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(failure_message(code), message) << code;
}

// refusal_code takes a top-level string "error" first. Failing that, it takes a string "error"
// inside an object "message". A non-string top-level error, as in the third case, falls through to
// the nested one. A plain-string message, a non-string nested error, an empty object, null or an
// array all give "upload_refused".
TEST(SyncState, RefusedAnnouncementsAndCommitsNameTheirCode) {
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"error":"kind_not_in_plan"})", "kind_not_in_plan"},
      {R"({"message":{"error":"kind_not_in_plan"}})", "kind_not_in_plan"},
      {R"({"error":7,"message":{"error":"object_too_large"}})", "object_too_large"},
      {R"({"message":"kind_not_in_plan"})", "upload_refused"},
      {R"({"message":{"error":3}})", "upload_refused"},
      {R"({})", "upload_refused"},
      {R"(null)", "upload_refused"},
      {R"(["error"])", "upload_refused"},
  };
  for (const auto& [body, code] : refusals) EXPECT_EQ(refusal_code(json::parse(body)), code) << body;
  // commit_code falls back to "upload_incomplete", and the next case shows it does not look inside
  // "message": a nested error "x" still gives the fallback. Only a top-level string error is
  // returned as it stands.
  EXPECT_EQ(commit_code(json(nullptr)), "upload_incomplete");
  EXPECT_EQ(commit_code(json::parse(R"({"message":{"error":"x"}})")), "upload_incomplete");
  EXPECT_EQ(commit_code(json::parse(R"({"error":"storage_unavailable"})")), "storage_unavailable");
}

// Seven kinds map to a plan kind of the same name. Motion is counted as "video" and voice as
// "file", so a plan that lists only those names still covers them.
TEST(SyncState, PlanKindsFoldMotionIntoVideoAndVoiceIntoFile) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::image, "image"}, {Kind::video, "video"},   {Kind::brand, "brand"},
      {Kind::app, "app"},     {Kind::file, "file"},     {Kind::design, "design"},
      {Kind::model, "model"}, {Kind::motion, "video"}, {Kind::voice, "file"},
  };
  for (const auto& [kind, plan] : cases) EXPECT_EQ(plan_kind(kind), plan);
}

// Worked case with now = 1000. image:0 retries at 1000, which is not after now, so it is due.
// image:1 retries at 1001, so it is held back. image:2 has no failure, so it is due. image:3
// retries at 999, so it is due. The result keeps the input order.
TEST(SyncState, DueItemsKeepOrderAndTakeARetryTimeOfNow) {
  std::vector<Item> eligible(4);
  for (int i = 0; i < 4; ++i) eligible[i].id = "image:" + std::to_string(i);
  std::map<std::string, Failure> failures = {
      {"image:0", {"m", 1000, 1}}, {"image:1", {"m", 1001, 1}}, {"image:3", {"m", 999, 2}}};
  std::vector<std::string> ids;
  for (const auto& item : due_items(eligible, failures, 1000)) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"image:0", "image:2", "image:3"}));
}

// parse_settings needs "enabled" to be a boolean. "excluded" is optional but, when given, must be
// an array of only strings. Any other shape, or text that is not JSON, yields nothing at all.
// Exclusions land in a set, so duplicates collapse and the order is sorted. Unknown keys are
// ignored.
TEST(SyncState, SettingsLoadOnlyWithEnabledAndSortExclusions) {
  struct Case {
    const char* text;
    bool reads;
    bool enabled;
    std::set<std::string> excluded;
  };
  const Case cases[] = {
      {R"({"excluded":["a"]})", false, false, {}},
      {R"({"enabled":true})", true, true, {}},
      {R"({"enabled":false,"excluded":["b","a","b"]})", true, false, {"a", "b"}},
      {R"({"enabled":true,"excluded":["a",1]})", false, false, {}},
      {R"({"enabled":"yes"})", false, false, {}},
      {R"({"enabled":true,"excluded":{}})", false, false, {}},
      {R"({"enabled":true,"other":1})", true, true, {}},
      {R"(not json)", false, false, {}},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.text);
    ASSERT_EQ(s.has_value(), c.reads) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->enabled, c.enabled) << c.text;
    EXPECT_EQ(s->excluded, c.excluded) << c.text;
  }
}

// Loading dedupes and sorts the exclusions. Saving writes that compact, sorted form. A second save
// must produce the very same bytes, leave no temporary file behind, and keep the file readable and
// writable by its owner only.
TEST(SyncState, TheChoicesFileIsWrittenWholeAndTheSameTwice) {
  test_support::TempHome home;
  const auto file = home.data_root() / "engine" / "library-sync.json";
  test_support::write_file(file, R"({"enabled":true,"excluded":["b","a","b"]})");
  auto backup = Backup::load(file);
  EXPECT_TRUE(backup->record.enabled);
  EXPECT_EQ(backup->record.excluded, (std::set<std::string>{"a", "b"}));

  // save_settings returns nullopt on success and a value when it fails, as the next test relies
  // on.
  ASSERT_EQ(save_settings(backup->record, file), std::nullopt);
  const auto first = test_support::read_file(file);
  EXPECT_EQ(first, R"({"enabled":true,"excluded":["a","b"]})");
  ASSERT_EQ(save_settings(backup->record, file), std::nullopt);
  EXPECT_EQ(test_support::read_file(file), first);
  // The save writes to a ".tmp" sibling and then renames it over the file, so a finished save
  // leaves no sibling.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // Masking with perms::all keeps only the permission bits, so no group or other bit may be set.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A file without `enabled` is refused whole: off, nothing kept out.
  test_support::write_file(file, R"({"excluded":["a"]})");
  // Loading a refused file still returns a backup, holding the default record.
  auto refused = Backup::load(file);
  EXPECT_FALSE(refused->record.enabled);
  EXPECT_TRUE(refused->record.excluded.empty());
}

TEST(SyncState, AFailedSaveLeavesTheOldFile) {
  test_support::TempHome home;
  const auto file = home.data_root() / "engine" / "library-sync.json";
  test_support::write_file(file, R"({"enabled":true,"excluded":["kept"]})");
  // A folder in the way of the temporary file: the write fails before the rename.
  fs::create_directories(file.string() + ".tmp");
  // A default record is disabled and has no exclusions, so a save that got through would visibly
  // change the file.
  SyncState off;
  // A returned value means the save failed. The file must still hold its earlier contents byte for
  // byte.
  EXPECT_NE(save_settings(off, file), std::nullopt);
  EXPECT_EQ(test_support::read_file(file), R"({"enabled":true,"excluded":["kept"]})");
}

// Each field of the wrong type reads as its default instead of failing the whole answer. A numeric
// plan gives no plan. -1, 1.5 and "9" all read as 0 bytes. kinds keeps only its string entries, in
// their order.
TEST(SyncState, OddBackendAnswersReadAsDefaults) {
  auto u = read_usage(json::parse(
      R"({"plan":7,"usedBytes":-1,"limitBytes":1.5,"kinds":["image",3,"video",null],"maxObjectBytes":"9"})"));
  EXPECT_EQ(u.plan, std::nullopt);
  EXPECT_EQ(u.used_bytes, 0u);
  EXPECT_EQ(u.limit_bytes, 0u);
  EXPECT_EQ(u.kinds, (std::vector<std::string>{"image", "video"}));
  EXPECT_EQ(u.max_object_bytes, 0u);
  // A null answer reads as empty usage.
  EXPECT_EQ(read_usage(json(nullptr)).kinds.size(), 0u);

  // Entries map itemKey to id. A repeated itemKey keeps the later id, so image:a ends at "2".
  // Entries with no id, with a numeric id, or that are not objects at all are skipped.
  auto listing = read_listing(json::parse(
      R"({"objects":[{"itemKey":"image:a","id":"1"},{"itemKey":"image:a","id":"2"},{"itemKey":"image:b"},)"
      R"(7,{"itemKey":"image:c","id":5},{"itemKey":"video:d","id":"4"}]})"));
  EXPECT_EQ(listing, (std::map<std::string, std::string>{{"image:a", "2"}, {"video:d", "4"}}));
  // "objects" must be an array. A single object there, or a top-level array, gives an empty
  // listing.
  EXPECT_TRUE(read_listing(json::parse(R"({"objects":{"itemKey":"x","id":"y"}})")).empty());
  EXPECT_TRUE(read_listing(json::parse(R"([1,2])")).empty());
}

// Letters, digits, "-", "_", "." and "~" pass through unchanged. Other characters are
// percent-encoded: "/" becomes %2F, "?" becomes %3F and "#" becomes %23. This way an id can never
// add a path level or a query.
TEST(SyncState, CloudIdsStayOneSegment) {
  EXPECT_EQ(path_segment("0f3a-9_b.c~"), "0f3a-9_b.c~");
  EXPECT_EQ(path_segment("../x?y#z"), "..%2Fx%3Fy%23z");
  // Ids that are empty, "." or ".." are refused even after encoding, since they would still act as
  // path steps. read_listing drops any entry that has such an id.
  for (const char* id : {"", ".", ".."}) EXPECT_FALSE(usable_object_id(id)) << id;
  EXPECT_TRUE(read_listing(json::parse(R"({"objects":[{"itemKey":"image:a","id":".."}]})")).empty());
}

}  // namespace

namespace {

// Two notifies before a take count as one wake-up. The first take reports it and clears it, so the
// second take finds nothing.
TEST(SyncState, WakeUpsInARowCountAsOne) {
  zorvelle_engine::library_sync::WakeUp wake;
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.take());
}

}  // namespace
