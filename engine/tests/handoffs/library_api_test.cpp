// The library routes in process: media addresses, the list query, the item object's cloud
// fields, and the delete that takes the cloud copy first (fake backend over TLS).
#include "handoffs/library_api.hpp"
#include "library/library_sync.hpp"

#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <engine_core/common/time.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace test_support;
using engine_core::library::Item;
using engine_core::library::Kind;
using nlohmann::json;

// Trusts the fake backend's certificate authority for TLS and installs an in-memory secret store,
// then builds a state with an account at the fake backend. The destructor drops the state before
// undoing both global settings.
class LibraryApi : public ::testing::Test {
 protected:
  LibraryApi() {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    // The backend's address ends in "/": the paths must still join with one.
    state_ = test_support::state_with_account_at(fake_, home_);
  }
  ~LibraryApi() override {
    state_.reset();
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  // The item object with the backup record set by `setup`.
  json object(const Item& item, const std::function<void(library_sync::SyncState&)>& setup = {}) {
    {
      std::lock_guard g(state_->backup->mu);
      state_->backup->record = {};
      if (setup) setup(state_->backup->record);
    }
    return json::parse(handoffs::library_item_json(*state_, item).dump());
  }

  // The JSON content type is set only when there is a body, so routes that read a body only with a
  // content type see this one.
  http::Request request(std::string method, std::string id = {}, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.caller = "studio";
    if (!id.empty()) req.params["id"] = std::move(id);
    if (!body.empty()) req.headers.set("content-type", "application/json");
    req.body = std::move(body);
    return req;
  }

  std::vector<engine_core::events::Event> events_of(engine_core::events::EventBus::Receiver& r) {
    std::vector<engine_core::events::Event> out;
    while (auto got = r.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) out.push_back(*e);
    return out;
  }

  TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<api::AppState> state_;
};

// The key is filled with the bytes 0 to 31. The address is made of the token, the id with its ':'
// escaped as %3A, and the variant. Flipping one bit of the key must change the token.
TEST_F(LibraryApi, MediaAddressesAreMadeOverTheIdAsItIs) {
  std::iota(state_->media_key.begin(), state_->media_key.end(), 0);
  // SHA-256 of the key bytes 0..31, "image:abc", one zero byte and the variant, cut to 16 bytes.
  EXPECT_EQ(handoffs::media_url(*state_, "image:abc", "file"),
            "/engine/v1/media/cd2f3cdb560e14b55f3c1d21753fdb70/image%3Aabc/file");
  EXPECT_EQ(handoffs::media_url(*state_, "image:abc", "preview"),
            "/engine/v1/media/b58905fa38f896408900d13e0bd6ce69/image%3Aabc/preview");
  state_->media_key[31] ^= 1;
  EXPECT_NE(handoffs::media_token(*state_, "image:abc", "file"), "cd2f3cdb560e14b55f3c1d21753fdb70");
}

// Defaults are offset 0 and limit 200, and a larger limit is cut to 1000. "%2B7" decodes to "+7",
// which is read as 7, while a raw '+' decodes to a space and is refused. A kind must be a known
// lower-case word. Negative, fractional and overflowing numbers are refused, and so is a known key
// given twice, even with the same value. Unknown keys are ignored, even when repeated.
TEST_F(LibraryApi, TheListQueryIsReadBeforeAnythingElse) {
  struct Case {
    const char* query;
    std::optional<handoffs::ListQuery> want;  // nothing: a plain-text 400
  };
  auto q = [](std::optional<Kind> kind, std::optional<std::string> app, std::optional<std::string> text,
              std::uint64_t offset, std::uint64_t limit) {
    return handoffs::ListQuery{kind, std::move(app), std::move(text), offset, limit};
  };
  const Case cases[] = {
      {"", q({}, {}, {}, 0, 200)},
      {"limit=5000", q({}, {}, {}, 0, 1000)},
      {"limit=0&offset=%2B7", q({}, {}, {}, 7, 0)},
      {"offset=+7", std::nullopt},  // a space in a query
      {"kind=voice&app=Studio&q=red+car%21&unknown=1&unknown=2",
       q(Kind::voice, "Studio", "red car!", 0, 200)},
      {"kind=Image", std::nullopt},
      {"kind=music", std::nullopt},
      {"kind=", std::nullopt},
      {"limit=-1", std::nullopt},
      {"offset=1.5", std::nullopt},
      {"limit=99999999999999999999", std::nullopt},
      {"limit=1&limit=2", std::nullopt},
      {"app=a&app=a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request req;
    req.query = c.query;
    auto got = handoffs::read_list_query(req);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_EQ(got.error().headers.get("content-type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->app, c.want->app);
    EXPECT_EQ(got->q, c.want->q);
    EXPECT_EQ(got->offset, c.want->offset);
    EXPECT_EQ(got->limit, c.want->limit);
  }
}

// There is no issue when backup is off, the plan has no kinds yet, the file is empty, the item is
// an app, or it is already backed up or kept out. Otherwise, voice counts as file and motion as
// video. A kind outside the plan gives "plan". A size over a nonzero limit gives "too_large", so
// image:bad at 11 over 10 skips its recorded failure. At 10 that failure gives "failed", and
// anything else gives "waiting".
TEST_F(LibraryApi, TheCloudIssueFollowsTheRulesInOrder) {
  auto item = [](Kind kind, std::string id, std::uint64_t size) {
    Item i;
    i.kind = kind;
    i.id = std::move(id);
    i.size = size;
    return i;
  };
  // Turns backup on with the given plan kinds and size limit. It also records one backed-up id,
  // one excluded id and one failure, so each case can hit one of them.
  auto on = [](std::vector<std::string> kinds, std::uint64_t max = 0) {
    return [kinds, max](library_sync::SyncState& r) {
      r.enabled = true;
      r.kinds = kinds;
      r.max_object_bytes = max;
      r.objects["image:up"] = "o-1";
      r.excluded.insert("image:out");
      r.failures["image:bad"] = {"Upload failed: disk.", 0, 1};
    };
  };
  struct Case {
    const char* what;
    Item item;
    std::function<void(library_sync::SyncState&)> setup;
    std::optional<std::string> issue;  // nothing: neither key
    json error = nullptr;
  };
  const Case cases[] = {
      {"backup off", item(Kind::image, "image:x", 5), {}, std::nullopt},
      {"plan not read yet", item(Kind::image, "image:x", 5), on({}), std::nullopt},
      {"empty file", item(Kind::image, "image:x", 0), on({"image"}), std::nullopt},
      {"an app", item(Kind::app, "app:x", 5), on({"image"}), std::nullopt},
      {"backed up", item(Kind::image, "image:up", 5), on({"video"}), std::nullopt},
      {"kept out", item(Kind::image, "image:out", 5), on({"video"}), std::nullopt},
      {"voice outside the plan", item(Kind::voice, "voice:x", 5), on({"image"}), "plan"},
      {"voice counts as file", item(Kind::voice, "voice:x", 5), on({"file"}), "waiting"},
      {"motion counts as video", item(Kind::motion, "motion:x", 5), on({"video"}), "waiting"},
      {"over the object limit", item(Kind::image, "image:bad", 11), on({"image"}, 10), "too_large"},
      {"no object limit", item(Kind::image, "image:x", 11), on({"image"}, 0), "waiting"},
      {"failed", item(Kind::image, "image:bad", 10), on({"image"}, 10), "failed", "Upload failed: disk."},
      {"waiting", item(Kind::image, "image:x", 10), on({"image"}, 10), "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = object(c.item, c.setup);
    // The backedUp and cloudExcluded flags follow the record alone, whether or not an issue is
    // reported.
    EXPECT_EQ(j["backedUp"], c.item.id == "image:up" && c.setup != nullptr);
    EXPECT_EQ(j["cloudExcluded"], c.item.id == "image:out" && c.setup != nullptr);
    EXPECT_EQ(j.contains("cloudIssue"), c.issue.has_value());
    EXPECT_EQ(j.contains("cloudError"), c.issue.has_value());
    if (!c.issue) continue;
    EXPECT_EQ(j["cloudIssue"], *c.issue);
    EXPECT_EQ(j["cloudError"], c.error);
  }
}

// The path is always echoed. previewUrl follows the item's preview flag even when the file is
// gone. fileUrl is given only when the path is an existing regular file, not a missing one or a
// folder.
TEST_F(LibraryApi, AddressesAreGivenOnlyForWhatCanBeLoaded) {
  auto dir = home_.path() / "files";
  write_file(dir / "here.png", "png");
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    bool preview;
    bool file_url;
  } cases[] = {
      {dir / "here.png", true, true},
      {dir / "here.png", false, true},
      {dir / "gone.png", true, false},
      {dir / "folder", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Item i;
    i.id = "file:0123";
    i.path = c.path.string();
    i.has_preview = c.preview;
    auto j = object(i);
    EXPECT_EQ(j["path"], c.path.string());
    EXPECT_EQ(j.contains("previewUrl"), c.preview);
    if (c.preview) {
      EXPECT_EQ(j["previewUrl"], handoffs::media_url(*state_, "file:0123", "preview"));
    }
    EXPECT_EQ(j.contains("fileUrl"), c.file_url);
    if (c.file_url) {
      EXPECT_EQ(j["fileUrl"], handoffs::media_url(*state_, "file:0123", "file"));
    }
  }
}

// A token must be exactly the one made for this id and variant; only "file" and "preview" are
// served. A brand's logo is served from its data URL. Because that data URL's type holds a line
// break, the content-type header is left out. Every refusal is a bare 404 with no body and no
// content type.
TEST_F(LibraryApi, TheMediaRouteServesOnlyWhatItsTokenNames) {
  auto data = home_.data_root();
  write_file(data / "images/set/p1.json", json{{"id", "p1"}}.dump());
  write_file(data / "images/set/p1.png", "png-bytes");
  write_file(data / "videos/clip/v1.json", json{{"id", "v1"}}.dump());
  write_file(data / "videos/clip/v1.mp4", "mp4");
  // A type that would break the answer's head is left out rather than sent.
  write_file(data / "design-systems/b1.json",
             json{{"id", "b1"}, {"logo", {{"dataUrl", "data:image/x\r\nset-cookie: a=b,logo"}}}}.dump());
  auto serve = [&](std::string token, std::string id, std::string variant) {
    http::Request req;
    req.method = "GET";
    req.params = {{"token", std::move(token)}, {"id", std::move(id)}, {"variant", std::move(variant)}};
    auto res = run_to_end(handoffs::serve_media(state_, std::move(req)));
    // A streamed answer is read piece by piece into the body so that it can be compared as a
    // whole.
    if (res.stream)
      while (auto piece = run_to_end(res.stream->next())) res.body += *piece;
    return res;
  };
  auto token = [&](std::string_view id, std::string_view variant) {
    return handoffs::media_token(*state_, id, variant);
  };

  auto file = serve(token("image:p1", "file"), "image:p1", "file");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "png-bytes");
  // The length is the 9 bytes of "png-bytes".
  EXPECT_EQ(file.length, 9u);
  EXPECT_EQ(file.headers.get("content-type"), "image/png");
  EXPECT_EQ(file.headers.get("cache-control"), "private, max-age=3600");
  EXPECT_EQ(file.headers.get("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  auto logo = serve(token("brand:b1", "preview"), "brand:b1", "preview");
  EXPECT_EQ(logo.status, 200u);
  EXPECT_EQ(logo.body, "logo");
  EXPECT_FALSE(logo.headers.has("content-type"));
  EXPECT_TRUE(logo.headers.has("content-security-policy"));

  // Upper-casing the token's letters must make it fail, so the comparison is case-sensitive.
  auto upper = token("image:p1", "file");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string token, id, variant;
  } const refused[] = {
      {"upper-case token", upper, "image:p1", "file"},
      {"file token for the preview", token("image:p1", "file"), "image:p1", "preview"},
      {"a token of another length", token("image:p1", "file") + "0", "image:p1", "file"},
      {"no preview", token("video:v1", "preview"), "video:v1", "preview"},
      {"another variant", token("image:p1", "thumb"), "image:p1", "thumb"},
      {"no such item", token("image:none", "file"), "image:none", "file"},
  };
  for (const auto& c : refused) {
    auto res = serve(c.token, c.id, c.variant);
    EXPECT_EQ(res.status, 404u) << c.what;
    EXPECT_EQ(res.body, "") << c.what;
    EXPECT_FALSE(res.headers.has("content-type")) << c.what;
  }
}

// Registers a file through the route and gives it a cloud object, an exclusion and a failure. The
// fake backend answers the object's delete with 404, yet the id is still cleared from every part
// of the record. Usage is read again at 7, and the file on disk is left in place.
TEST_F(LibraryApi, DeleteTakesTheCloudCopyFirstThenTheItem) {
  ASSERT_TRUE(sign_in_in_process(state_));
  write_file(home_.path() / "made.txt", "made by an app");
  auto made = run_to_end(handoffs::register_library_item(
      state_, request("POST", {}, json{{"path", (home_.path() / "made.txt").string()}}.dump())));
  ASSERT_EQ(made.status, 200u);
  const auto id = json::parse(made.body)["id"].get<std::string>();
  {
    std::lock_guard g(state_->backup->mu);
    auto& r = state_->backup->record;
    r.enabled = true;
    r.objects[id] = "o/1";
    r.backed_up = 1;
    r.excluded = {id, "image:other"};
    r.failures[id] = {"Upload failed: x.", 0, 1};
    r.failed = 1;
  }
  // The object key "o/1" is sent with its slash escaped as %2F.
  fake_.route("DELETE", "/library-storage/objects/o%2F1",
              [](const FakeRequest&) { return FakeSignIn::json(404, json::object()); });
  fake_.route("GET", "/library-storage/usage", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"usedBytes", 7}});
  });
  auto events = state_->events.subscribe();

  auto res = run_to_end(handoffs::delete_library_item(state_, request("DELETE", id)));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"deleted":true})");

  // Any answer counts: the object is forgotten, the usage read again.
  EXPECT_EQ(fake_.requests("/library-storage/objects/o%2F1").size(), 1u);
  auto r = library_sync::snapshot(*state_);
  EXPECT_FALSE(r.objects.contains(id));
  EXPECT_EQ(r.backed_up, 0u);
  EXPECT_EQ(r.excluded, std::set<std::string>{"image:other"});
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.used_bytes, 7u);
  // The record written to disk keeps only the enabled flag and the exclusions that remain.
  EXPECT_EQ(read_file(state_->backup->file), R"({"enabled":true,"excluded":["image:other"]})");
  auto seen = events_of(events);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().kind, "library.sync");
  EXPECT_EQ(seen.back().kind, "library.changed");
  EXPECT_EQ(seen.back().data, json({{"id", id}, {"deleted", true}}));
  EXPECT_FALSE(state_->library->get(id));
  EXPECT_EQ(read_file(home_.path() / "made.txt"), "made by an app");
}

// An id that is not in the library still gets its exclusion and failure cleared, and the record is
// written, even though the delete itself is answered 404 "delete_failed".
TEST_F(LibraryApi, DeletingAnUnknownIdStillForgetsItsBackupTraces) {
  {
    std::lock_guard g(state_->backup->mu);
    auto& r = state_->backup->record;
    r.excluded = {"image:none"};
    r.failures["image:none"] = {"Upload failed: x.", 0, 1};
    r.failed = 1;
  }
  auto res = run_to_end(handoffs::delete_library_item(state_, request("DELETE", "image:none")));
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, R"({"error":{"code":"delete_failed","message":"This item is not in the library."}})");
  auto r = library_sync::snapshot(*state_);
  EXPECT_TRUE(r.excluded.empty());
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(read_file(state_->backup->file), R"({"enabled":false,"excluded":[]})");
}

}  // namespace
