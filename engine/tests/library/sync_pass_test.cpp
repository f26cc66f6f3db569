// Cloud backup passes in process, against the fake backend over TLS and a plain blob store:
// what is announced and uploaded, how every refusal and failure lands in the record, the
// plan's limits, the Hub's routes, and the task's wake-ups.
#include "library/library_sync.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>
#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// SHA-256 of "abc".
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Mirrors the ids the fake upload route hands out, so a test can register the commit route before
// the pass runs: "image:p1" becomes "o-image-p1", with every ':' turned into '-'.
std::string cloud_id(std::string item) {
  std::replace(item.begin(), item.end(), ':', '-');
  return "o-" + item;
}

// Each test gets a fresh temporary home, a fake sign-in backend, a plain blob store and an
// AppState with no idle limit and backup switched on. The default routes accept every upload, so a
// test overrides only what it examines.
class BackupPass : public ::testing::Test {
 protected:
  BackupPass() {
    // Lets the HTTP client accept the fake backend's certificate; the destructor removes it again.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    engine_core::account::AuthConfig auth{fake_.domain(), "cid", "https://api.test", fake_.backend(),
                                          "https://portal.test"};
    state_ = std::make_shared<api::AppState>(
        home_.data_root() / "engine" / "clients", lifecycle::Lifecycle::create(std::nullopt),
        engine_core::now_ms(), 4321, auth,
        engine_core::account::Account::Options{home_.path() / "account.json", nullptr});
    // With the fake clock a test sets and advances wall time, so retry times and last_sync_at are
    // exact numbers.
    state_->backup->clock = clock_;
    state_->backup->record.enabled = true;
    // The default plan takes every kind and has room, with a per-item cap of 1,000,000 bytes, far
    // above the test files.
    usage(200, {{"plan", "Pro"},
                {"usedBytes", 0},
                {"limitBytes", 1'000'000},
                {"kinds", {"image", "video", "brand", "file"}},
                {"maxObjectBytes", 1'000'000}});
    fake_.route("GET", "/library-storage/objects",
                [](const FakeRequest&) { return FakeSignIn::json(200, {{"objects", json::array()}}); });
    // The object id comes from the announced itemKey through cloud_id, so the route set by
    // commit() matches the id the pass is given.
    fake_.route("POST", "/library-storage/uploads", [this](const FakeRequest& r) {
      auto item = json::parse(r.body)["itemKey"].get<std::string>();
      // Both signed addresses carry "SECRET" in the query, so tests can check that no log line or
      // message repeats them.
      json upload = {{"fileUrl", blob_.url("/blob/file?sv=2021&sig=SECRET")}};
      upload["previewUrl"] = blob_.url("/blob/preview?sig=SECRET");
      return FakeSignIn::json(201, {{"object", {{"id", cloud_id(item)}}}, {"upload", upload}});
    });
    blob_.route("PUT", "/blob/file", [](const FakeRequest&) { return FakeResponse::text(201, ""); });
    blob_.route("PUT", "/blob/preview", [](const FakeRequest&) { return FakeResponse::text(201, ""); });
  }
  // The CA file and the secret store are set through process-wide setters, so each test undoes
  // them for the next one.
  ~BackupPass() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  template <class T>
  T run(asio::awaitable<T> coro) {
    return run_to_end(std::move(coro));
  }
  void sign_in() { ASSERT_TRUE(sign_in_in_process(state_)); }

  // Registering the route again replaces the earlier answer, so a test can change the plan between
  // passes.
  void usage(unsigned status, json body) {
    fake_.route("GET", "/library-storage/usage",
                [status, body](const FakeRequest&) { return FakeSignIn::json(status, body); });
  }
  void commit(const std::string& item, FakeResponse answer) {
    fake_.route("POST", "/library-storage/uploads/" + cloud_id(item) + "/commit",
                [answer](const FakeRequest&) { return answer; });
  }
  void commit_ok(const std::string& item) { commit(item, FakeSignIn::json(200, json::object())); }

  // A studio picture "image:<name>" of these bytes.
  void picture(const std::string& name, const std::string& bytes) {
    // A .json beside a .png in images/set makes one picture, whose prompt gives the title "Picture
    // <name>".
    auto dir = home_.data_root() / "images" / "set";
    write_file(dir / (name + ".json"), json{{"id", name}, {"prompt", "Picture " + name}}.dump());
    write_file(dir / (name + ".png"), bytes);
    // Invalidating the library makes the next pass see the files just written.
    state_->library->invalidate();
  }

  void pass() { run(library_sync::pass(state_)); }
  library_sync::SyncState record() { return library_sync::snapshot(*state_); }

  // Returns the bodies of every announce request since the test began, across all passes, so tests
  // compare counts from before and after a pass.
  std::vector<json> announcements() {
    std::vector<json> out;
    for (const auto& r : fake_.requests("/library-storage/uploads")) out.push_back(json::parse(r.body));
    return out;
  }

  http::Request hub_request(std::string body) {
    http::Request req;
    req.method = "POST";
    req.caller = "hub";
    // A content type is set only with a body, since sync_now reads no body from a request without
    // one.
    if (!body.empty()) req.headers.set("content-type", "application/json");
    req.body = std::move(body);
    return req;
  }

  TempHome home_;
  FakeSignIn fake_;
  FakeHttpServer blob_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
};

// Signed out, the pass records the sign-in message and never asks the backend for usage.
TEST_F(BackupPass, SignedOutShowsTheSignInMessageAndAsksNothing) {
  pass();
  auto r = record();
  EXPECT_EQ(r.state, "signed_out");
  EXPECT_EQ(r.message, "Sign in to back up your library.");
  EXPECT_TRUE(fake_.requests("/library-storage/usage").empty());
}

TEST_F(BackupPass, BackupOffDoesNothing) {
  sign_in();
  state_->backup->record.enabled = false;
  pass();
  EXPECT_EQ(record().state, "idle");
  EXPECT_TRUE(fake_.requests("/library-storage/usage").empty());
}

// Each answer ends the pass before anything is listed or uploaded. 503 reads as unavailable, and
// any other status as an error that names it.
TEST_F(BackupPass, UsageAnswersOtherThan200StopThePass) {
  sign_in();
  struct Case {
    FakeResponse answer;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {FakeSignIn::json(500, json::object()), "error", "Cloud backup failed (HTTP 500)."},
      {FakeSignIn::json(503, json::object()), "unavailable", "Cloud backup is not available right now."},
      // The token never follows a redirect: the 3xx is the answer.
      {FakeResponse::redirect(302, blob_.url("/usage")), "error", "Cloud backup failed (HTTP 302)."},
  };
  for (const auto& c : cases) {
    fake_.route("GET", "/library-storage/usage", [a = c.answer](const FakeRequest&) { return a; });
    pass();
    auto r = record();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(fake_.requests("/library-storage/objects").empty());
  EXPECT_EQ(blob_.request_count(), 0u);
}

TEST_F(BackupPass, BacksUpAPictureAVideoWithItsPosterAndABrand) {
  sign_in();
  picture("p1", "abc");
  auto videos = home_.data_root() / "videos" / "clip";
  write_file(videos / "v1.json", json{{"id", "v1"}, {"prompt", "Clip"}}.dump());
  write_file(videos / "v1.mp4", "video-bytes");
  write_file(videos / "v1.png", "poster");
  write_file(home_.data_root() / "design-systems" / "b1.json",
             json{{"id", "b1"}, {"name", "Acme"}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}.dump());
  // The fixture's upload route returns o-image-p1, o-video-v1 and o-brand-b1, so these are the
  // commits the pass calls.
  for (auto id : {"image:p1", "video:v1", "brand:b1"}) commit_ok(id);
  // 1,800,000,000,000 ms of wall time is what last_sync_at must read after the pass.
  clock_->set_wall(std::chrono::system_clock::time_point(1'800'000'000'000ms));

  pass();

  std::map<std::string, json> announced;
  for (auto& a : announcements()) announced[a["itemKey"].get<std::string>()] = a;
  ASSERT_EQ(announced.size(), 3u);
  const auto& p1 = announced["image:p1"];
  EXPECT_EQ(p1["title"], "Picture p1");
  EXPECT_EQ(p1["mime"], "image/png");
  EXPECT_EQ(p1["size"], 3);
  EXPECT_EQ(p1["sha256"], kAbcDigest);
  EXPECT_EQ(p1["preview"], nullptr) << "a picture is its own preview";
  EXPECT_EQ(p1["meta"]["sourceApp"], "studio");
  EXPECT_TRUE(p1["meta"]["createdAt"].is_number_unsigned());
  std::vector<std::string> keys;
  // Parsed keeping key order, to check that the fields are sent in this order and not just
  // present.
  const auto first = nlohmann::ordered_json::parse(fake_.requests("/library-storage/uploads")[0].body);
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"itemKey", "title", "mime", "size", "sha256", "preview", "meta"}));
  // A preview is announced by size only: 6 is the length of both "poster" and "<svg/>".
  EXPECT_EQ(announced["video:v1"]["preview"], json({{"size", 6}}));
  EXPECT_EQ(announced["video:v1"]["mime"], "video/mp4");
  EXPECT_EQ(announced["brand:b1"]["preview"], json({{"size", 6}}));

  std::multiset<std::string> files, previews;
  for (const auto& put : blob_.requests()) {
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.headers.get("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(put.headers.get("x-ms-version"), "2021-08-06");
    // The store is reached with the signed address alone and never gets an authorization header.
    EXPECT_EQ(put.headers.get("authorization"), std::nullopt);
    (put.path == "/blob/file" ? files : previews).insert(put.body);
  }
  // There are three file bodies, one per item, and the brand's is not checked here. Previews come
  // only from the video and the brand.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.contains("abc") && files.contains("video-bytes"));
  EXPECT_EQ(previews, (std::multiset<std::string>{"<svg/>", "poster"}));
  for (auto id : {"image:p1", "video:v1", "brand:b1"})
    EXPECT_EQ(fake_.requests("/library-storage/uploads/" + cloud_id(id) + "/commit").size(), 1u) << id;

  auto r = record();
  EXPECT_EQ(r.state, "idle");
  EXPECT_EQ(r.backed_up, 3u);
  EXPECT_EQ(r.waiting, 0u);
  EXPECT_EQ(r.current, std::nullopt);
  EXPECT_EQ(r.last_sync_at, 1'800'000'000'000u);
  EXPECT_EQ(r.objects.at("video:v1"), "o-video-v1");
  EXPECT_EQ(r.plan, "Pro");
  // The pass ran as a job and released it on finishing.
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);

  // Everything is in the cloud now: the next pass announces nothing.
  fake_.route("GET", "/library-storage/objects", [](const FakeRequest&) {
    json objects = json::array();
    for (auto id : {"image:p1", "video:v1", "brand:b1"}) objects.push_back({{"itemKey", id}, {"id", cloud_id(id)}});
    return FakeSignIn::json(200, {{"objects", objects}});
  });
  pass();
  // The count is cumulative, so still 3 means this pass announced nothing.
  EXPECT_EQ(announcements().size(), 3u);
  EXPECT_EQ(record().backed_up, 3u);
}

// The file is opened and checked once: a link to the engine's own file swapped in at its path
// while the upload is announced is never what is hashed or sent.
TEST_F(BackupPass, ALinkSwappedInAfterTheCheckNeverSendsTheEnginesFile) {
  sign_in();
  picture("p1", "abc");
  commit_ok("image:p1");
  const auto engine_file = home_.data_root() / "engine" / "clients" / "hub.json";
  write_file(engine_file, "engine secret");
  const auto picture_file = home_.data_root() / "images" / "set" / "p1.png";
  // The swap happens while the announce request is being answered, after the pass has opened and
  // hashed the picture.
  fake_.route("POST", "/library-storage/uploads", [&](const FakeRequest& r) {
    fs::remove(picture_file);
    fs::create_symlink(engine_file, picture_file);
    auto item = json::parse(r.body)["itemKey"].get<std::string>();
    json upload = {{"fileUrl", blob_.url("/blob/file?sig=SECRET")}};
    return FakeSignIn::json(201, {{"object", {{"id", cloud_id(item)}}}, {"upload", upload}});
  });

  pass();

  ASSERT_EQ(announcements().size(), 1u);
  // The digest and the body are still those of "abc", read from the file opened before the swap.
  EXPECT_EQ(announcements()[0]["sha256"], kAbcDigest);
  auto puts = blob_.requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "abc");
  EXPECT_EQ(record().objects.count("image:p1"), 1u);
}

TEST_F(BackupPass, AnItemFitsUpToTheLimitAndOneByteMoreIsFull) {
  sign_in();
  // 900 of 1000 bytes are used. A 100-byte item lands exactly on the limit and fits, while 101
  // bytes would make 1001 and stop the pass as full. The per-item cap of 500 is above both, so
  // only the total decides.
  for (auto [size, fits] : {std::pair<std::size_t, bool>{100, true}, {101, false}}) {
    SCOPED_TRACE(size);
    // Files and the record are emptied so each case holds one item that is not yet backed up.
    fs::remove_all(home_.data_root() / "images");
    state_->backup->record.objects.clear();
    picture("big", std::string(size, 'x'));
    commit_ok("image:big");
    usage(200, {{"usedBytes", 900}, {"limitBytes", 1000}, {"kinds", {"image"}}, {"maxObjectBytes", 500}});
    const auto before = announcements().size();
    pass();
    auto r = record();
    if (fits) {
      EXPECT_EQ(announcements().size(), before + 1);
      EXPECT_EQ(r.state, "idle");
      EXPECT_EQ(r.backed_up, 1u);
    } else {
      EXPECT_EQ(announcements().size(), before);
      EXPECT_EQ(r.state, "full");
      EXPECT_EQ(r.message, "Your cloud backup is full. Free up space or upgrade your plan.");
      EXPECT_EQ(r.last_sync_at, std::nullopt) << "the first case's pass set it";
    }
    // Clearing the time the fitting case set lets the next case show that a full pass leaves it
    // unset.
    state_->backup->record.last_sync_at.reset();
  }
}

TEST_F(BackupPass, SizesOutsideThePlanAreNotEligible) {
  sign_in();
  // Per-item cap of 3 bytes: "abc" fits, "abcd" is over, and the empty file is left out as well.
  usage(200, {{"usedBytes", 0}, {"limitBytes", 1000}, {"kinds", {"image"}}, {"maxObjectBytes", 3}});
  picture("fits", "abc");
  picture("over", "abcd");
  picture("empty", "");
  commit_ok("image:fits");
  pass();
  auto a = announcements();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["itemKey"], "image:fits");
}

TEST_F(BackupPass, ARefusedUploadWaitsItsRetryAndSyncNowRetriesItAtOnce) {
  sign_in();
  picture("p1", "abc");
  fake_.route("POST", "/library-storage/uploads", [](const FakeRequest&) {
    // A 403 with kind_not_in_plan fails the item, not the pass, so the state stays idle.
    return FakeSignIn::json(403, {{"error", "kind_not_in_plan"}});
  });
  pass();
  auto r = record();
  ASSERT_EQ(r.failures.count("image:p1"), 1u);
  const auto& f = r.failures.at("image:p1");
  EXPECT_EQ(f.message, "Your plan does not back up this kind of item.");
  EXPECT_EQ(f.attempt, 1u);
  // The first retry is due one minute after the failure: 60,000 ms past the wall clock.
  EXPECT_EQ(f.retry_at, platform::unix_ms(clock_->wall_now()) + 60'000);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.state, "idle");
  // Log lines start with a numeric prefix and a space, so everything after the first space is
  // compared.
  auto lines = log_lines(home_.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(lines.back().find(' ') + 1),
            "library backup: image:p1 failed: kind_not_in_plan (attempt 1, next in 1 min)");

  // Not due before its time; due again at exactly its time, as the second attempt.
  pass();
  EXPECT_EQ(announcements().size(), 1u);
  // At exactly retry_at the item is due again. The second failure sets the wait to 120,000 ms,
  // twice the first.
  clock_->advance(60s);
  pass();
  EXPECT_EQ(announcements().size(), 2u);
  EXPECT_EQ(record().failures.at("image:p1").attempt, 2u);
  EXPECT_EQ(record().failures.at("image:p1").retry_at, platform::unix_ms(clock_->wall_now()) + 120'000);

  // The Hub's retry forgets the record: the next pass tries again, as a first attempt.
  auto res = run(library_sync::sync_now(state_, hub_request(R"({"item":"image:p1"})")));
  // The failure is forgotten at once: failed reads 0 and the task's wake flag is set, which take()
  // reports.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["failed"], 0);
  EXPECT_TRUE(state_->backup->wake.take());
  pass();
  EXPECT_EQ(announcements().size(), 3u);
  // Back to attempt 1, so a later failure waits one minute again.
  EXPECT_EQ(record().failures.at("image:p1").attempt, 1u);
}

TEST_F(BackupPass, EveryOtherFailureOfOneItemIsRecordedWithItsSentence) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // Replaces the announce route with one fixed answer for a single case.
  auto upload_answer = [this](FakeResponse a) {
    fake_.route("POST", "/library-storage/uploads", [a](const FakeRequest&) { return a; });
  };
  const Case cases[] = {
      {"refused with the code inside message",
       [&] { upload_answer(FakeSignIn::json(400, {{"message", {{"error", "object_too_large"}}}})); },
       "This file is larger than your plan allows for one item."},
      {"refused without a code",
       [&] { upload_answer(FakeSignIn::json(400, json::object())); },
       "The upload failed (upload_refused). It is tried again later."},
      {"no object id", [&] { upload_answer(FakeSignIn::json(200, {{"object", {{"id", 5}}}})); },
       "The upload failed (upload_refused). It is tried again later."},
      {"no file address",
       [&] { upload_answer(FakeSignIn::json(200, {{"object", {{"id", "o"}}}, {"upload", {{"previewUrl", "x"}}}})); },
       "The upload failed (upload_refused). It is tried again later."},
      {"the store refuses the file",
       [&] { blob_.route("PUT", "/blob/file", [](const FakeRequest&) { return FakeResponse::text(403, "no"); }); },
       "Upload failed (HTTP 403)."},
      {"the commit fails without JSON",
       [&] { commit("image:p1", FakeResponse::text(500, "oops")); },
       "The file did not finish uploading. It is tried again later."},
  };
  // A 400 whose code sits inside "message" maps to that code's sentence. No code, a non-string
  // object id or a missing fileUrl all give upload_refused. A store refusal names its status, and
  // a commit without JSON gets the unfinished-upload sentence.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on fresh routes and a fresh record.
    fake_.route("POST", "/library-storage/uploads", [this](const FakeRequest& r) {
      auto item = json::parse(r.body)["itemKey"].get<std::string>();
      return FakeSignIn::json(201, {{"object", {{"id", cloud_id(item)}}},
                                    {"upload", {{"fileUrl", blob_.url("/blob/file?sig=SECRET")}}}});
    });
    blob_.route("PUT", "/blob/file", [](const FakeRequest&) { return FakeResponse::text(201, ""); });
    commit_ok("image:p1");
    // The previous case's failure is removed; objects stays empty because no case succeeds.
    state_->backup->record.failures.clear();
    picture("p1", "abc");
    c.arrange();
    pass();
    auto r = record();
    ASSERT_EQ(r.failures.count("image:p1"), 1u);
    EXPECT_EQ(r.failures.at("image:p1").message, c.message);
    EXPECT_EQ(r.backed_up, 0u);
    EXPECT_TRUE(r.objects.empty());
  }
  // Across all six failures, no logged line repeats the signed address.
  for (const auto& line : log_lines(home_.path())) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(BackupPass, AnAnswerWithoutUploadCountsAsStoredAtOnce) {
  sign_in();
  picture("p1", "abc");
  fake_.route("POST", "/library-storage/uploads",
              [](const FakeRequest&) { return FakeSignIn::json(201, {{"object", {{"id", "o-1"}}}}); });
  pass();
  auto r = record();
  EXPECT_EQ(r.backed_up, 1u);
  EXPECT_EQ(r.objects.at("image:p1"), "o-1");
  // With no upload block in the answer, nothing is PUT or committed, yet the item counts as backed
  // up under the given id.
  EXPECT_EQ(blob_.request_count(), 0u);
  EXPECT_TRUE(fake_.requests("/library-storage/uploads/o-1/commit").empty());
}

TEST_F(BackupPass, QuotaExceededStopsThePassAsFull) {
  sign_in();
  picture("p1", "abc");
  picture("p2", "abd");
  fake_.route("POST", "/library-storage/uploads",
              [](const FakeRequest&) { return FakeSignIn::json(409, {{"error", "quota_exceeded"}}); });
  pass();
  auto r = record();
  EXPECT_EQ(r.state, "full");
  EXPECT_TRUE(r.failures.empty());
  // Two pictures but one announcement: quota_exceeded ends the pass at once and records no failure
  // for the item.
  EXPECT_EQ(announcements().size(), 1u);
  EXPECT_EQ(r.last_sync_at, std::nullopt);
}

TEST_F(BackupPass, AStoreThatStopsTakingTheFileFailsTheItemAndTheJobEnds) {
  sign_in();
  // The stall limit is shortened to 300 ms so the test ends quickly.
  state_->backup->timing.blob_stall = 300ms;
  usage(200, {{"usedBytes", 0}, {"limitBytes", 1u << 30}, {"kinds", {"image"}}, {"maxObjectBytes", 1u << 30}});
  // Bigger than what loopback buffers take in: the writes themselves stall.
  picture("p1", std::string(32u << 20, 'z'));
  commit_ok("image:p1");
  // The store stops reading this body, so the upload can only end through the stall limit.
  blob_.stall_body("/blob/file");
  pass();
  auto r = record();
  ASSERT_EQ(r.failures.count("image:p1"), 1u);
  EXPECT_TRUE(r.failures.at("image:p1").message.starts_with("Upload failed: ")) << r.failures.at("image:p1").message;
  EXPECT_EQ(r.failures.at("image:p1").message.find("SECRET"), std::string::npos);
  // The pass's job is released even though the upload ended on a stall.
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

TEST_F(BackupPass, PutBlobSendsExactlyTheAnnouncedFile) {
  auto file = home_.path() / "f.bin";
  write_file(file, "12345");
  struct Case {
    std::optional<std::uint64_t> expected;
    bool ok;
  };
  // The expected size is checked against the open file: 5 matches, 6 does not, and no expected
  // size sends whatever the file holds.
  for (auto c : {Case{5, true}, Case{6, false}, Case{std::nullopt, true}}) {
    library_sync::BlobBody body;
    body.file = library_sync::BlobFile{
        std::make_shared<engine_core::files::Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), c.expected};
    auto sent = run(library_sync::put_blob(blob_.url("/blob/file?sig=SECRET"), "application/octet-stream",
                                           std::move(body), {}));
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sent.error(), "Upload failed: the file is 5 bytes now, not the 6 announced.");
    }
  }
  auto puts = blob_.requests();
  // Only the two cases that succeed reach the store; the size mismatch is found before anything is
  // sent.
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& p : puts) {
    EXPECT_EQ(p.body, "12345");
    EXPECT_EQ(p.headers.get("content-length"), "5");
  }
  // A body with neither a file nor bytes is refused without a request.
  library_sync::BlobBody none;
  EXPECT_EQ(run(library_sync::put_blob(blob_.url("/blob/file"), "x", std::move(none), {})).error(),
            "Nothing to upload.");
  library_sync::BlobBody bytes;
  bytes.bytes = "xyz";
  // A non-HTTP address is refused, and the error does not repeat the address's query.
  auto refused = run(library_sync::put_blob("ftp://store/x?sig=SECRET", "x", std::move(bytes), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("SECRET"), std::string::npos);
}

TEST_F(BackupPass, TheHubRoutesChangeTheRecordAndTheFile) {
  sign_in();
  const auto file = engine_core::paths::engine_dir() / "library-sync.json";
  auto events = state_->events.subscribe();

  // Only the Hub, and only after the body was read.
  auto other = hub_request(R"({"enabled":true})");
  // Any caller but the Hub gets 403 with the sentence pointing to the Hub.
  other.caller = "studio";
  auto refused = run(library_sync::set_enabled(state_, other));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], "Manage cloud backup in Zorvelle Hub > Library.");
  other.body = R"({"enabled":"yes"})";
  EXPECT_EQ(run(library_sync::set_enabled(state_, other)).status, 422);
  // Neither refused request wrote the settings file.
  EXPECT_FALSE(fs::exists(file));

  // A failure is recorded by hand to see that turning backup off clears it.
  state_->backup->record.failures["image:x"] = {"m", 1, 1};
  state_->backup->record.failed = 1;
  // Turning backup off clears the failures, writes the file and wakes the task.
  auto off = run(library_sync::set_enabled(state_, hub_request(R"({"enabled":false})")));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["failed"], 0);
  EXPECT_EQ(read_file(file), R"({"enabled":false,"excluded":[]})");
  EXPECT_TRUE(state_->backup->wake.take());

  // remove: nothing in the cloud is 404 without asking; a DELETE answered 404 still succeeds.
  auto missing = run(library_sync::remove(state_, hub_request(R"({"item":"image:p1"})")));
  // With no object id in the record, the answer is 404 and no DELETE is sent.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"]["code"], "not_backed_up");
  EXPECT_TRUE(fake_.requests("/library-storage/objects/o-1").empty());
  state_->backup->record.objects["image:p1"] = "o-1";
  state_->backup->record.backed_up = 1;
  // A DELETE answered 404 counts as removed: the record drops the object and the item joins the
  // excluded list.
  fake_.route("DELETE", "/library-storage/objects/o-1",
              [](const FakeRequest&) { return FakeSignIn::json(404, json::object()); });
  auto removed = run(library_sync::remove(state_, hub_request(R"({"item":"image:p1"})")));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(json::parse(removed.body)["backedUp"], 0);
  EXPECT_EQ(read_file(file), R"({"enabled":false,"excluded":["image:p1"]})");
  EXPECT_EQ(fake_.requests("/library-storage/objects/o-1").size(), 1u);

  // include takes it back in, and rewrites the file even when nothing changes.
  for (int i = 0; i < 2; ++i) {
    // Run twice: the second include changes nothing yet writes the same file again.
    auto in = run(library_sync::include(state_, hub_request(R"({"item":"image:p1"})")));
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(read_file(file), R"({"enabled":false,"excluded":[]})");
  }

  // clear with the backend refusing: 502, off on disk, the record's objects kept.
  state_->backup->record.enabled = true;
  // image:p1 was removed above, so this is the one object left, the 1 counted after the failed
  // clear.
  state_->backup->record.objects["image:p2"] = "o-2";
  fake_.route("DELETE", "/library-storage/objects",
              [](const FakeRequest&) { return FakeSignIn::json(500, json::object()); });
  // A backend failure is answered with 502, with the backend's status inside the message.
  auto failed = run(library_sync::clear(state_, hub_request("")));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"], "Could not delete the cloud copies (HTTP 500).");
  EXPECT_EQ(read_file(file), R"({"enabled":false,"excluded":[]})");
  EXPECT_EQ(record().objects.size(), 1u);
  fake_.route("DELETE", "/library-storage/objects",
              [](const FakeRequest&) { return FakeSignIn::json(200, json::object()); });
  auto cleared = run(library_sync::clear(state_, hub_request("")));
  EXPECT_EQ(cleared.status, 200);
  // A successful clear empties the record's objects.
  EXPECT_TRUE(record().objects.empty());

  // The events, in order: remove's library.changed; include's sync and changed (twice);
  // clear's sync and changed {}.
  std::vector<std::string> seen;
  // try_recv takes only what is already queued, so the loop ends once the events so far are read.
  while (auto item = events.try_recv()) {
    auto* e = engine_core::events::event_of(*item);
    // An item that is not an event ends the reading.
    if (!e) break;
    if (e->kind == "library.changed") seen.push_back("changed " + e->data.dump());
    if (e->kind == "library.sync") seen.push_back("sync");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"sync", "sync", R"(changed {"id":"image:p1"})", "sync",
                                            R"(changed {"id":"image:p1"})", "sync", R"(changed {"id":"image:p1"})",
                                            "sync", "changed {}"}));
}

TEST_F(BackupPass, SyncNowTakesNoBodyWithoutAContentType) {
  state_->backup->record.failures = {{"a", {"m", 1, 1}}, {"b", {"m", 1, 1}}};
  http::Request bare;
  bare.method = "POST";
  bare.caller = "hub";
  // A bare request has no body read, so every failure is cleared, not just one item's.
  auto res = run(library_sync::sync_now(state_, bare));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(record().failures.empty());
  auto wrong = hub_request(R"({"item":5})");
  // item must be a string; 5 gives 422.
  EXPECT_EQ(run(library_sync::sync_now(state_, wrong)).status, 422);
  auto not_json = hub_request("");
  not_json.headers.set("content-type", "text/plain");
  // A body with another content type is refused with 415.
  EXPECT_EQ(run(library_sync::sync_now(state_, not_json)).status, 415);
}

// The task: a pass at once, one per wake-up, one after "library.changed", none for other
// events, and its end with the bus.
TEST_F(BackupPass, TheTaskPassesOnWakeUpsAndChangesAndEndsWithTheBus) {
  sign_in();
  // A short delay after library.changed keeps the test fast.
  state_->backup->timing.after_change = 10ms;
  // Each pass, signed in with backup on, asks for usage first, so usage requests count passes.
  auto passes = [this] { return fake_.requests("/library-storage/usage").size(); };
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, library_sync::run(state_), asio::use_future);
  std::thread runner([&] { ctx.run(); });
  EXPECT_TRUE(eventually([&] { return passes() == 1; }));
  state_->backup->wake.notify();
  EXPECT_TRUE(eventually([&] { return passes() == 2; }));
  // usage.changed starts no pass; library.changed starts the third pass after the 10 ms delay.
  state_->events.emit("usage.changed", json::object());
  state_->events.emit("library.changed", json::object());
  EXPECT_TRUE(eventually([&] { return passes() == 3; }));
  // Closing the bus ends run, so the future becomes ready and the io_context runs out of work.
  state_->events.close();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(passes(), 3u) << "other events start no pass";
}

}  // namespace
