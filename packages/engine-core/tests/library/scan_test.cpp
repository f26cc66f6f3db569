// The scan on a fixture tree: what each source lists as, the order, the cache, and what is
// left out (records that do not read, links into the engine's own places, oversized records).
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace library_fixture;
using json = nlohmann::json;
using library::Kind;

// Turns an item's preview into one comparable string: a file preview becomes "file", its path
// relative to base and its MIME type; in-memory bytes become "bytes", the bytes themselves and the
// MIME type; any other preview becomes "none". With base set to the root's parent, a file under
// the root reads "root/..." and one beside it reads "outside/...".
std::string preview_text(const library::Item& item, const fs::path& base) {
  if (auto* f = std::get_if<library::PreviewFile>(&item.preview))
    return "file " + fs::relative(f->path, base).string() + " " + f->mime;
  if (auto* b = std::get_if<library::PreviewBytes>(&item.preview))
    return "bytes " + *b->bytes + " " + b->mime;
  return "none";
}

// The rows are in the exact order all() must return, newest first: minutes 71 down to 10. The two
// registered files come first, and they come from outside the root.
TEST(LibraryScan, ListsEverySourceNewestFirst) {
  LibraryTree tree;
  tree.lay_out_all();
  auto lib = tree.open();
  // Registered files are identified as "file:" followed by the fixture's constant.
  const auto photo = std::string("file:") + LibraryTree::kPhoto,
             notes = std::string("file:") + LibraryTree::kNotes;
  struct Row {
    std::string id;
    Kind kind;
    std::string title, app;
    int minute;
    std::string path;  // under the root, or "outside/..."
    std::optional<std::string> mime;
    // The preview for brand:broken is built from a string of explicit length, so the zero byte it
    // starts with is kept. A plain literal would end at that zero byte.
    std::string preview;
  } rows[] = {
      {notes, Kind::file, "Notes", "ide", 71, "outside/notes.xyz", std::nullopt, "none"},
      {photo, Kind::file, "Photo", "hub", 70, "outside/PHOTO.PNG", "image/png",
       "file outside/PHOTO.PNG image/png"},
      {"model:g1", Kind::model, "3D model", "studio", 65, "studio/models/g1.glb", "model/gltf-binary",
       "none"},
      {"voice:v3", Kind::voice, "Voice-over", "studio", 64, "studio/voices/v3.json", "application/json",
       "none"},
      {"voice:v2", Kind::voice, "Voice-over", "studio", 63, "studio/voices/v2.png", "image/png",
       "file root/studio/voices/v2.png image/png"},
      {"voice:v1", Kind::voice, "Voice-over", "studio", 62, "studio/voices/v1.mp3", "audio/mpeg",
       "file root/studio/voices/v1.png image/png"},
      {"motion:m1", Kind::motion, "Spin", "studio", 61, "studio/motion/m1.mp4", "video/mp4", "none"},
      {"design:d1", Kind::design, "Design", "studio", 60, "studio/designs/d1.png", "image/png",
       "file root/studio/designs/d1.png image/png"},
      {"app:list", Kind::app, "list", "tinkery", 51, "tinkery/apps/list", std::nullopt, "none"},
      {"app:todo", Kind::app, "Todo", "tinkery", 50, "tinkery/apps/todo", std::nullopt,
       "file root/tinkery/apps/todo/app/icon.svg image/svg+xml"},
      {"brand:broken", Kind::brand, "broken", "studio", 41, "design-systems/broken.json", "application/json",
       std::string("bytes ") + std::string("\0\1\2", 3) + " image/x-icon"},
      {"brand:acme", Kind::brand, "Acme", "studio", 40, "design-systems/acme.json", "application/json",
       "bytes <svg/> image/svg+xml"},
      {"video:vid2", Kind::video, "Other", "studio", 31, "videos/v1/other.mp4", "video/mp4", "none"},
      {"video:vid1", Kind::video, "Waves", "studio", 30, "videos/v1/clip.webm", "video/webm",
       "file root/videos/v1/clip.png image/png"},
      {"image:pic2", Kind::image, "Sunset over hills", "airdock", 20, "images/2025-01-02/c.png", "image/png",
       "file root/images/2025-01-02/c.png image/png"},
      {"image:pic1", Kind::image, "A Red Fox", "studio", 10, "images/2025-01-01/a.png", "image/png",
       "file root/images/2025-01-01/a.png image/png"},
  };
  // The comparison goes by position, so the order matters as well as the contents; all() hands
  // back a shared pointer to the list.
  const auto items = lib->all();
  ASSERT_EQ(items->size(), std::size(rows));
  const auto base = tree.root().parent_path();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& want = rows[i];
    const auto& got = (*items)[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.source_app, want.app);
    EXPECT_EQ(got.created_at, at_minute(want.minute));
    // Expected paths that begin with "outside/" are resolved against base; every other path is
    // resolved against the root.
    auto path = want.path.starts_with("outside/") ? base / want.path : tree.root() / want.path;
    EXPECT_EQ(got.path, path.native());
    EXPECT_EQ(got.mime, want.mime);
    // Apps are folders, so their size is expected to be 0. Any other item's size is the byte size
    // of the file at its path. For voice:v1 that is the mp3, even though its preview is a png.
    EXPECT_EQ(got.size, got.kind == Kind::app ? 0 : fs::file_size(path));
    EXPECT_EQ(preview_text(got, base), want.preview);
    // has_preview must agree with the preview variant, so an item cannot claim a preview it lacks,
    // or the other way round.
    EXPECT_EQ(got.has_preview, want.preview != "none");
  }
}

// Each source fills the same keys every time. A key missing from the record shows up as null
// rather than being dropped: pic2 has no prompt, so it reads "prompt":null. The notes file has no
// meta at all (null), while the photo carries only its prompt.
TEST(LibraryScan, MetaHoldsAFixedKeySetPerSource) {
  LibraryTree tree;
  tree.lay_out_all();
  auto lib = tree.open();
  struct Row {
    std::string id;
    json meta;
  } rows[] = {
      {"image:pic1", json::parse(R"({"prompt":"A Red Fox","width":512,"height":256,"model":"m1","edit":true,
                                    "imported":true,"parentId":null})")},
      {"image:pic2", json::parse(R"({"prompt":null,"width":null,"height":null,"model":null,"edit":true,
                                    "imported":false,"parentId":"pic1"})")},
      {"video:vid1", json::parse(R"({"prompt":"Waves","width":null,"height":null,"model":null,"frames":48,
                                    "fps":24,"audio":null,"sourceImageId":null})")},
      {"brand:acme", json::parse(R"({"url":"https://acme.example","description":null,"colors":null,
                                    "updatedAt":null})")},
      {"app:todo", json::parse(R"({"description":"Lists","prompt":null,"version":null})")},
      {"app:list", json::parse(R"({"description":null,"prompt":null,"version":null})")},
      {"voice:v1", json::parse(R"({"updatedAt":null,"placementId":null,"brandId":null,"width":null,
                                  "height":null,"duration":null,"aspect":null,"peaks":null,"voiceName":"Ava",
                                  "text":"Hello there"})")},
      {std::string("file:") + LibraryTree::kPhoto, json::parse(R"({"prompt":"zebra"})")},
      {std::string("file:") + LibraryTree::kNotes, nullptr},
  };
  // ASSERT rather than EXPECT, so that a missing item stops the loop before it is dereferenced.
  for (const auto& row : rows) {
    auto item = lib->get(row.id);
    ASSERT_TRUE(item) << row.id;
    EXPECT_EQ(item->meta, row.meta) << row.id;
  }
  // Links of the index ride along with their item.
  auto pic1 = lib->get("image:pic1");
  // The index gives pic1 exactly one link, and the link is attached to the item when it is read.
  ASSERT_EQ(pic1->links.size(), 1u);
  EXPECT_EQ(pic1->links[0], (library::Link{"ide", "Used", std::nullopt, 5}));
  // Comparing the dumped text also pins the key order and shows that a missing target is written
  // as null.
  EXPECT_EQ(library::item_json(*pic1)["links"][0].dump(),
            R"({"app":"ide","label":"Used","target":null,"at":5})");
}

// Every record is stamped with the same instant, so only the fixed order of the sources can decide
// the list: image, video, brand, app, design, motion, voice, model, and the registered file last.
TEST(LibraryScan, EqualTimesKeepTheOrderOfTheSources) {
  LibraryTree tree;
  const auto t = iso(5);
  // Doubled braces are fmt's escape for literal braces; each record holds only an id and an ISO
  // creation time.
  const auto rec = [&](std::string id) { return fmt::format(R"({{"id":"{}","createdAt":"{}"}})", id, t); };
  tree.file("images/f/p.json", rec("p"));
  tree.file("images/f/p.png", "x");
  tree.file("videos/f/v.json", rec("v"));
  tree.file("videos/f/v.mp4", "x");
  tree.file("design-systems/b.json", rec("b"));
  // The app record gives createdAt as a number (at_minute(5)), not as an ISO string. It is the
  // same instant written another way.
  tree.file("tinkery/apps/a/zorvelle.app.json", fmt::format(R"({{"createdAt":{}}})", at_minute(5)));
  tree.file("studio/models/g.json", rec("g"));
  tree.file("studio/voices/o.json", rec("o"));
  tree.file("studio/motion/m.json", rec("m"));
  tree.file("studio/designs/d.json", rec("d"));
  write_file(tree.outside() / "r.txt", "r");
  // The wall clock is set to that same instant, so the file registered below ties with the
  // records.
  tree.clock().set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(at_minute(5))));
  auto lib = tree.open();
  ASSERT_TRUE(lib->register_file("", (tree.outside() / "r.txt").string(), "hub", std::nullopt, nullptr));
  std::vector<Kind> kinds;
  for (const auto& item : *lib->all()) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::image, Kind::video, Kind::brand, Kind::app, Kind::design,
                                      Kind::motion, Kind::voice, Kind::model, Kind::file}));
}

// The cache lives for three seconds, judged by the fixture's clock.
TEST(LibraryScan, ServesTheCachedListForThreeSecondsAndScansAgainAfterInvalidate) {
  LibraryTree tree;
  tree.file("studio/models/a.json", R"({"id":"a"})");
  auto lib = tree.open();
  auto first = lib->all();
  ASSERT_EQ(first->size(), 1u);

  // Changes on disk are not seen while the list is young, or when the clock went back.
  tree.file("studio/models/b.json", R"({"id":"b"})");
  // 2999 ms is just under the limit, so the very same shared list comes back; EXPECT_EQ compares
  // the pointers.
  tree.clock().advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(lib->all(), first);
  // Turning the clock back 60 s leaves the cached list in place: a negative age does not count as
  // stale.
  tree.clock().advance(-std::chrono::seconds(60));
  EXPECT_EQ(lib->all(), first);

  // invalidate forces a new scan whatever the age, so b is now listed.
  lib->invalidate();
  auto second = lib->all();
  EXPECT_EQ(second->size(), 2u);

  tree.file("studio/models/c.json", R"({"id":"c"})");
  // Exactly 3 s after the last scan, the list is stale and c shows up. So 3000 ms expires, where
  // 2999 ms did not.
  tree.clock().advance(std::chrono::seconds(3));
  EXPECT_EQ(lib->all()->size(), 3u);
}

// A record is listed only when it parses as an object with a string id and stays under
// kMaxRecordBytes. Here the bad, arr, num and big records are dropped while ok survives beside
// them.
TEST(LibraryScan, LeavesOutWhatDoesNotReadAndFollowsLinksButNotIntoTheEngine) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  // These empty folders exist only so that links can be placed in them below.
  fs::create_directories(root / "tinkery/apps");
  fs::create_directories(root / "studio");
  tree.file("images/f/ok.json", R"({"id":"ok"})");
  tree.file("images/f/ok.png", "x");
  // Malformed records beside it.
  tree.file("images/f/bad.json", "{not json");
  tree.file("images/f/bad.png", "x");
  tree.file("images/f/arr.json", R"([{"id":"arr"}])");
  tree.file("images/f/arr.png", "x");
  tree.file("images/f/num.json", R"({"id":7})");
  tree.file("images/f/num.png", "x");
  // A record larger than any the engine writes.
  tree.file("images/f/big.json",
            R"({"id":"big","pad":")" + std::string(library::kMaxRecordBytes, 'x') + "\"}");
  tree.file("images/f/big.png", "x");
  // Links that lead out of the tree are followed: a date folder, a record, a picture, an
  // app folder; and one folder that stays in.
  write_file(out / "pics/x.json", R"({"id":"outfolder"})");
  write_file(out / "pics/x.png", "x");
  write_file(out / "rec.json", R"({"id":"outrecord"})");
  write_file(out / "pic.png", "x");
  // A folder link that leads outside is followed, which yields image:outfolder.
  fs::create_directory_symlink(out / "pics", root / "images/linked");
  // A record linked from outside, next to a local picture, yields image:outrecord. Below, a local
  // record with a linked picture yields image:outpicture.
  fs::create_symlink(out / "rec.json", root / "images/f/lr.json");
  tree.file("images/f/lr.png", "x");
  tree.file("images/f/lp.json", R"({"id":"outpicture"})");
  fs::create_symlink(out / "pic.png", root / "images/f/lp.png");
  // images/again points back at images/f. That is why ok, outrecord and outpicture each appear
  // twice in the expected ids.
  fs::create_directory_symlink(root / "images/f", root / "images/again");
  write_file(out / "app/zorvelle.app.json", R"({"name":"Out"})");
  // An app folder linked from outside is listed as app:outapp.
  fs::create_directory_symlink(out / "app", root / "tinkery/apps/outapp");
  // Links into the engine's own places are not: its folder under the root, and the sealed
  // folder beside it (the secret store in the engine).
  tree.file("engine/clients/hub.json", R"({"id":"hub","name":"Hub"})");
  tree.file("engine/x.json", R"({"id":"ownfolder"})");
  tree.file("engine/x.png", "x");
  tree.file("engine/zorvelle.app.json", R"({"name":"Engine"})");
  const auto sealed = out / "secrets";
  write_file(sealed / "s.json", R"({"id":"sealed"})");
  write_file(sealed / "s.png", "x");
  tree.file("images/f/own.json", R"({"id":"ownpicture"})");
  // Every link from here on leads into the engine folder or the sealed folder, and none of it may
  // show up. That covers a picture, whole folders, a brand, an app, studio/designs itself, and
  // iconapp's icon.
  fs::create_symlink(root / "engine/clients/hub.json", root / "images/f/own.png");
  fs::create_directory_symlink(root / "engine", root / "images/enginedir");
  fs::create_directory_symlink(sealed, root / "images/sealeddir");
  fs::create_directories(root / "design-systems");
  fs::create_symlink(root / "engine/clients/hub.json", root / "design-systems/hub.json");
  fs::create_directory_symlink(root / "engine", root / "tinkery/apps/ownapp");
  fs::create_directory_symlink(root / "engine", root / "studio/designs");
  tree.file("tinkery/apps/iconapp/zorvelle.app.json", R"({"name":"Icon"})");
  fs::create_directories(root / "tinkery/apps/iconapp/app");
  fs::create_symlink(root / "engine/clients/hub.json", root / "tinkery/apps/iconapp/app/icon.svg");
  // The index registers two files that sit in the engine's own places. Neither is listed.
  tree.file("library/index.json",
            fmt::format(R"({{"registered":[
      {{"id":"r1","title":"Hub","path":"{}","sourceApp":"ide","createdAt":1}},
      {{"id":"r2","title":"Secret","path":"{}","sourceApp":"ide","createdAt":1}}]}})",
                        (root / "engine/clients/hub.json").string(), (sealed / "s.json").string()));
  // Apps: a name that is not UTF-8.
  tree.file("tinkery/apps/\xFF/zorvelle.app.json", R"({"name":"Bytes"})");
  // An unreadable place where a folder should be.
  tree.file("videos", "not a folder");

  // The sealed folder is passed to open. That tells the scan it is one of the engine's places too.
  auto lib = tree.open({sealed});
  std::vector<std::string> ids;
  for (const auto& item : *lib->all()) {
    ids.push_back(item.id);
    // No app may carry a preview. This catches iconapp, whose icon is a link into the engine.
    EXPECT_FALSE(item.has_preview && item.kind == Kind::app) << item.id;
  }
  // The ids are sorted because order is not under test here, and duplicates are kept. The app with
  // a non-UTF-8 name and the file sitting where videos should be add nothing, and they do not stop
  // the scan.
  std::sort(ids.begin(), ids.end());
  // The folder linked from inside the tree lists its records a second time.
  EXPECT_EQ(ids, (std::vector<std::string>{"app:iconapp", "app:outapp", "image:ok", "image:ok",
                                           "image:outfolder", "image:outpicture", "image:outpicture",
                                           "image:outrecord", "image:outrecord"}));
}

}  // namespace
