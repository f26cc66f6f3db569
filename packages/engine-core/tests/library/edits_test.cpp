// Queries and edits on the fixture tree: lookups, files and previews, filters, deletes
// checked against the files left on disk, links and registrations.
#include "fixture.hpp"

#include <engine_core/common/files.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace library_fixture;
using library::Kind;
using library::Link;

// Registered items are addressed as "file:" followed by the 32-character id the index stores;
// these two name the fixture's photo and notes registrations.
const std::string kPhotoId = std::string("file:") + LibraryTree::kPhoto;
const std::string kNotesId = std::string("file:") + LibraryTree::kNotes;

// Gives each test a fresh copy of the full fixture tree and a library opened on it. Every test
// therefore starts from the same first scan and can change files without touching other tests.
class LibraryEdits : public ::testing::Test {
 protected:
  LibraryEdits() {
    // The sources are written before the library opens, so the first listing it builds already
    // holds every item.
    tree_.lay_out_all();
    lib_ = tree_.open();
  }
  LibraryTree tree_;
  std::shared_ptr<library::Library> lib_;
  const fs::path& root() const { return tree_.root(); }

  // Keeps the listing's order, so comparing against an expected vector also checks the order the
  // list returns.
  std::vector<std::string> ids(const library::Listing& listing) {
    std::vector<std::string> out;
    for (const auto* item : listing.items) out.push_back(item->id);
    return out;
  }
};

// Two records now claim pic1: the fixture's a.json at minute 10 and this one at minute 11. get
// answers with the later one, whose title comes from its message "Newer".
TEST_F(LibraryEdits, GetOfADuplicatedIdGivesTheNewest) {
  tree_.file("images/x/dup.json",
             fmt::format(R"({{"id":"pic1","message":"Newer","createdAt":"{}"}})", iso(11)));
  tree_.file("images/x/dup.png", "x");
  // Drops the cached listing so the new files are scanned; without it, get would answer from the
  // list built when the library opened.
  lib_->invalidate();
  EXPECT_EQ(lib_->get("image:pic1")->title, "Newer");
  EXPECT_FALSE(lib_->get("image:nope"));
}

// file answers with an open descriptor and a type only for ids that end at a regular file. An app,
// a registered folder and an unknown id all give nothing.
TEST_F(LibraryEdits, FileAnswersRegularFilesOnly) {
  write_file(tree_.outside() / "dir/inner.txt", "x");
  // Registering a folder succeeds here; the case table then shows that file still refuses to serve
  // it.
  auto folder = lib_->register_file("Dir", (tree_.outside() / "dir").string(), "hub", std::nullopt, nullptr);
  ASSERT_TRUE(folder) << folder.error().message;
  struct Case {
    std::string id;
    std::optional<std::string> path, mime;
  } cases[] = {
      {"app:todo", std::nullopt, std::nullopt},
      {folder->id, std::nullopt, std::nullopt},
      {"image:pic1", (root() / "images/2025-01-01/a.png").string(), "image/png"},
      {kNotesId, (tree_.outside() / "notes.xyz").string(), "application/octet-stream"},
      {"image:unknown", std::nullopt, std::nullopt},
  };
  // The bytes are read through the returned descriptor, capped at 1024, not by opening the path
  // again. notes.xyz has an unknown extension, so its type falls back to application/octet-stream.
  for (const auto& c : cases) {
    auto got = lib_->file(c.id);
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.id;
    if (!got) continue;
    EXPECT_EQ(engine_core::files::read_bounded_fd(got->fd.get(), 1024).value(), read_file(*c.path)) << c.id;
    EXPECT_EQ(got->mime, *c.mime);
  }
}

// The brand's svg is held in its record and copied out as bytes. Pictures and the registered photo
// are read from their files. vid2 has only an mp4 and no poster png, so it has no preview.
TEST_F(LibraryEdits, PreviewReadsFilesOrCopiesHeldBytes) {
  struct Case {
    std::string id;
    std::optional<std::string> bytes, mime;
  } cases[] = {
      {"brand:acme", "<svg/>", "image/svg+xml"},
      {"image:pic1", "png-a", "image/png"},
      {kPhotoId, "photo", "image/png"},
      {"video:vid2", std::nullopt, std::nullopt},
      {"image:unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = lib_->preview(c.id);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.id;
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes);
    EXPECT_EQ(got->mime, *c.mime);
  }
  // A poster that went away since the scan gives no preview.
  fs::remove(root() / "videos/v1/clip.png");
  EXPECT_FALSE(lib_->preview("video:vid1"));
}

TEST_F(LibraryEdits, ListFiltersByKindAppAndText) {
  // The size of the full scanned list, which a query made only of blanks must give back.
  const auto all = lib_->all()->size();
  struct Case {
    std::optional<Kind> kind;
    std::optional<std::string> app, q;
    std::vector<std::string> ids;  // empty with `everything` for the whole list
    bool everything = false;
  } cases[] = {
      {std::nullopt, std::nullopt, " \t\xE2\x80\x83 ", {}, true},
      {std::nullopt, std::nullopt, "  RED fox ", {"image:pic1"}},
      {std::nullopt, std::nullopt, "ZEBRA", {kPhotoId}},  // through meta.prompt
      {std::nullopt, "Studio", std::nullopt, {}},
      {Kind::image, "studio", std::nullopt, {"image:pic1"}},
      {Kind::video, std::nullopt, "o", {"video:vid2"}},  // "Other"; "Waves" has no o
      {Kind::voice, std::nullopt, std::nullopt, {"voice:v3", "voice:v2", "voice:v1"}},
  };
  // Kind, app and text filters combine. The text query is trimmed and compared without case, so "
  // RED fox " finds pic1 through its prompt "A Red Fox". The app filter keeps case: "Studio" finds
  // nothing while "studio" finds pic1. Voices come newest first: v3 at minute 64, then v2 at 63,
  // then v1 at 62.
  for (const auto& c : cases) {
    // These are views into the case's own strings, which outlive the list call.
    std::optional<std::string_view> app, q;
    if (c.app) app = *c.app;
    if (c.q) q = *c.q;
    auto got = lib_->list(c.kind, app, q);
    if (c.everything)
      EXPECT_EQ(got.items.size(), all);
    else
      EXPECT_EQ(ids(got), c.ids) << c.q.value_or("") << c.app.value_or("");
  }
}

// Text queries match the Unicode lower case of the whole title or prompt against that of the
// query, with no other folding: no ß to ss, no dotless i, no composing of marks.
TEST_F(LibraryEdits, TextQueriesFoldCaseAsUnicodeLowerCaseDoes) {
  // Each pair is a title and an optional prompt. An empty prompt registers with null meta;
  // otherwise meta holds {"prompt": ...}, which text queries also search, as the "über" case
  // shows.
  const std::pair<std::string, std::string> registered[] = {
      {"ÉCOLE Normale", ""},   {"Straße am See", ""},   {"GROẞE Welle", ""},
      {"İstanbul Trip", ""},   {"DIŞ KAPI", ""},        {"ΟΔΟΣ ΠΡΟΣ", ""},
      {"Cafe\u0301 Noir", ""}, {"plain", "ÜBER Alles"}, {"ǅemal", ""},
  };
  for (std::size_t i = 0; i < std::size(registered); ++i) {
    const auto& [title, prompt] = registered[i];
    // Each title gets its own file, tricky0.txt to tricky8.txt, because registering a path again
    // replaces the earlier registration.
    auto path = tree_.outside() / fmt::format("tricky{}.txt", i);
    write_file(path, "x");
    auto meta = prompt.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"prompt", prompt}};
    ASSERT_TRUE(lib_->register_file(title, path.string(), "tricky", std::nullopt, meta));
  }
  // Worked cases: "strasse" finds nothing, since ß is not expanded. "ẞ" lowercases to ß and so
  // matches both titles. "istanbul" fails because İ lowercases to i plus a combining dot, yet
  // "stanbul" matches. Σ at a word's end lowercases to ς, so "οδοσ" misses while "ΟΔΟΣ" hits. A
  // precomposed "café" misses the decomposed title, but "cafe" is found inside it.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"école", {"ÉCOLE Normale"}},
      {"ÉCOLE", {"ÉCOLE Normale"}},
      {"strasse", {}},
      {"ß", {"Straße am See", "GROẞE Welle"}},
      {"ẞ", {"Straße am See", "GROẞE Welle"}},
      {"istanbul", {}},
      {"İstanbul", {"İstanbul Trip"}},
      {"stanbul", {"İstanbul Trip"}},
      {"diş", {"DIŞ KAPI"}},
      {"dış", {}},
      {"οδος προς", {"ΟΔΟΣ ΠΡΟΣ"}},
      {"οδοσ", {}},
      {"ΟΔΟΣ", {"ΟΔΟΣ ΠΡΟΣ"}},
      {"café", {}},
      {"CAFE\u0301", {"Cafe\u0301 Noir"}},
      {"cafe", {"Cafe\u0301 Noir"}},
      {"über", {"plain"}},
      {"PLAIN", {"plain"}},
      {"ǆemal", {"ǅemal"}},
      {"Ǆ", {"ǅemal"}},
  };
  // Only Kind::file items from app "tricky" are listed, so fixture items never match. Both sides
  // are sorted because only the set of titles is checked.
  for (const auto& [q, want] : cases) {
    std::vector<std::string> got;
    for (const auto* item : lib_->list(Kind::file, "tricky", q).items) got.push_back(item->title);
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << q;
  }
}

// Each case builds its own tree and library, so one case's deletions never reach another. The kept
// list holds files that must survive, such as clip.mp4 beside the deleted video's other files, and
// the registered PHOTO.PNG, which is removed from the index but never from disk.
TEST(LibraryDelete, RemovesTracesByKind) {
  struct Case {
    std::string name, id;
    std::function<void(LibraryTree&)> before;
    std::optional<std::string> error;
    std::vector<std::string> gone, kept;  // under the root, or "outside/..."
  } cases[] = {
      {"picture",
       "image:pic1",
       {},
       std::nullopt,
       {"images/2025-01-01/a.json", "images/2025-01-01/a.png"},
       {}},
      {"picture without its record",
       "image:pic1",
       [](LibraryTree& t) { fs::remove(t.root() / "images/2025-01-01/a.json"); },
       std::nullopt,
       {"images/2025-01-01/a.png"},
       {}},
      {"video",
       "video:vid1",
       {},
       std::nullopt,
       {"videos/v1/clip.json", "videos/v1/clip.png", "videos/v1/clip.webm"},
       {"videos/v1/clip.mp4"}},
      {"brand", "brand:acme", {}, std::nullopt, {"design-systems/acme.json", "design-systems/acme"}, {}},
      {"brand with linked assets",
       "brand:acme",
       [](LibraryTree& t) {
         // The brand's asset folder becomes a link to an outside folder. Deleting the brand
         // removes the link itself while keep.png at the target stays.
         fs::remove_all(t.root() / "design-systems/acme");
         write_file(t.outside() / "assets/keep.png", "k");
         fs::create_directory_symlink(t.outside() / "assets", t.root() / "design-systems/acme");
       },
       std::nullopt,
       {"design-systems/acme.json", "design-systems/acme"},
       {"outside/assets/keep.png"}},
      {"app",
       "app:todo",
       {},
       std::nullopt,
       {"tinkery/apps/todo", "tinkery/data/todo.json", "tinkery/data/todo.chat.json"},
       {}},
      {"linked app folder",
       "app:todo",
       [](LibraryTree& t) {
         fs::rename(t.root() / "tinkery/apps/todo", t.outside() / "todo");
         fs::create_directory_symlink(t.outside() / "todo", t.root() / "tinkery/apps/todo");
       },
       std::nullopt,
       {"tinkery/apps/todo"},
       {"outside/todo/zorvelle.app.json"}},
      {"app whose folder is gone",
       "app:todo",
       [](LibraryTree& t) { fs::remove_all(t.root() / "tinkery/apps/todo"); },
       "No such file or directory (os error 2)",
       {"tinkery/data/todo.json", "tinkery/data/todo.chat.json"},
       {}},
      {"voice-over",
       "voice:v1",
       {},
       std::nullopt,
       {"studio/voices/v1.mp3", "studio/voices/v1.png", "studio/voices/v1.music", "studio/voices/v1.voice",
        "studio/voices/v1", "studio/voices/v1.json"},
       {"studio/voices/v2.png"}},
      {"voice-over whose record is gone",
       "voice:v2",
       [](LibraryTree& t) { fs::remove(t.root() / "studio/voices/v2.json"); },
       "No such file or directory (os error 2)",
       {"studio/voices/v2.png"},
       {}},
      {"registered file", kPhotoId, {}, std::nullopt, {}, {"outside/PHOTO.PNG"}},
      {"unknown id", "image:nope", {}, "This item is not in the library.", {}, {}},
  };
  // Cases with an error still list files that are gone. A missing app folder or voice record fails
  // the delete, yet the item's other files are removed first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryTree tree;
    tree.lay_out_all();
    auto lib = tree.open();
    // Every id, the unknown one included, gets a link first, so the index check below can tell
    // whether delete dropped the links.
    lib->add_link(c.id, Link{"ide", "Opened", std::nullopt, 1});
    // Counted before the case's setup changes any files, so a successful delete must leave exactly
    // one item fewer than the scan listed.
    const auto listed = lib->all()->size();
    if (c.before) c.before(tree);

    auto result = lib->delete_item(c.id);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }
    // Strips the 8-character "outside/" prefix and resolves the rest under the tree's outside
    // folder; other paths resolve under the root.
    auto at = [&](const std::string& p) {
      return p.starts_with("outside/") ? tree.outside() / p.substr(8) : tree.root() / p;
    };
    // symlink_status does not follow links, so a link left behind still counts as present even
    // when its target is gone.
    for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(at(p)))) << p;
    for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(at(p))) << p;

    // Success drops the item at once and its links from the index; a failure keeps both.
    auto index = library::parse_index(read_file(tree.root() / "library/index.json"));
    ASSERT_TRUE(index);
    // Links survive exactly when the delete failed.
    EXPECT_EQ(index->links.contains(c.id), c.error.has_value());
    if (!c.error) {
      EXPECT_EQ(lib->all()->size(), listed - 1);
    }
  }
}

// Only the photo's entry leaves the index; notes and gone keep their order, and the file on disk
// still reads "photo".
TEST_F(LibraryEdits, DeletingARegistrationLeavesOtherRegistrationsAndTheFile) {
  ASSERT_TRUE(lib_->delete_item(kPhotoId));
  auto index = library::parse_index(read_file(root() / "library/index.json"));
  ASSERT_TRUE(index);
  std::vector<std::string> left;
  for (const auto& r : index->registered) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<std::string>{LibraryTree::kNotes, LibraryTree::kGone}));
  EXPECT_FALSE(lib_->get(kPhotoId));
  EXPECT_EQ(read_file(tree_.outside() / "PHOTO.PNG"), "photo");
}

// A link is keyed by app and target, and a missing target is a key of its own. A later link with
// the same key replaces the earlier one and moves to the end: B at 3 replaces A and so follows C,
// and E replaces D. F shares t1 with B but has another app, so both stay. The index stores the
// same list.
TEST_F(LibraryEdits, AddLinkKeepsOneLinkPerAppAndTarget) {
  lib_->add_link("video:vid1", Link{"ide", "A", "t1", 1});
  lib_->add_link("video:vid1", Link{"ide", "C", "t2", 2});
  lib_->add_link("video:vid1", Link{"ide", "B", "t1", 3});
  lib_->add_link("video:vid1", Link{"ide", "D", std::nullopt, 4});
  lib_->add_link("video:vid1", Link{"ide", "E", std::nullopt, 5});
  lib_->add_link("video:vid1", Link{"hub", "F", "t1", 6});
  const std::vector<Link> want = {
      {"ide", "C", "t2", 2}, {"ide", "B", "t1", 3}, {"ide", "E", std::nullopt, 5}, {"hub", "F", "t1", 6}};
  EXPECT_EQ(lib_->get("video:vid1")->links, want);
  EXPECT_EQ(library::parse_index(read_file(root() / "library/index.json"))->links.at("video:vid1"), want);
}

// The title is trimmed. A blank title falls back to the path's last name, ignoring a trailing
// slash ("dir"), or to "File" for "/". 130 characters are cut to 120 plus a suffix. A relative
// path, a missing path, an empty path and one with an embedded NUL all fail with one message.
TEST_F(LibraryEdits, RegisterChecksThePathAndPicksATitle) {
  const auto photo = (tree_.outside() / "PHOTO.PNG").string();
  write_file(tree_.outside() / "dir/x", "x");
  struct Case {
    std::string title, path;
    std::optional<std::string> want_title;  // none: the registration fails
  } cases[] = {
      {"T", "outside/PHOTO.PNG", std::nullopt},
      {"T", "/no/such/file", std::nullopt},
      {"T", "", std::nullopt},
      {"T", photo + std::string("\0.txt", 5), std::nullopt},
      {" \t", photo, "PHOTO.PNG"},
      {"", (tree_.outside() / "dir").string() + "/", "dir"},
      {"", "/", "File"},
      {"  Holiday  ", photo, "Holiday"},
      {std::string(130, 't'), photo, std::string(120, 't') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    auto got = lib_->register_file(c.title, c.path, "hub", std::nullopt, nullptr);
    if (!c.want_title) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, "The file does not exist.");
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(got->title, *c.want_title);
    EXPECT_EQ(got->kind, Kind::file);
    EXPECT_EQ(got->source_app, "hub");
    // The stored path is exactly the one given, trailing slash included.
    EXPECT_EQ(got->path, c.path);
  }
}

// The engine's own files, under the root outside the scanned folders or in a sealed place
// beside it, are never registered, however they are reached; and a registered file that
// becomes a link into them is no longer listed or served.
TEST(LibraryOwnPlaces, AreNeitherRegisteredNorServed) {
  LibraryTree tree;
  tree.lay_out_all();
  const auto& root = tree.root();
  const auto& out = tree.outside();
  // An outside folder handed to open as one of the engine's sealed places.
  const auto sealed = out / "secrets";
  write_file(sealed / "secrets.json", "{}");
  tree.file("engine/clients/hub.json", "{}");
  // Symbolic links reach the engine's files from outside, both one file and the whole engine
  // folder.
  fs::create_symlink(root / "engine/clients/hub.json", out / "hub-link.json");
  fs::create_symlink(sealed / "secrets.json", out / "secrets-link.json");
  fs::create_directory_symlink(root / "engine", out / "engine-link");
  // Other names of the same files: harmless paths, the engine's bytes.
  fs::create_hard_link(root / "engine/clients/hub.json", out / "hub-hard.json");
  fs::create_hard_link(sealed / "secrets.json", out / "secrets-hard.json");
  // A named pipe, so the non-regular-file refusals have something to test.
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
  auto lib = tree.open({sealed});

  const std::string photo = (out / "PHOTO.PNG").string();
  // taken is left empty, so a case using it expects the registration to succeed.
  const std::optional<std::string_view> own = library::kOwnFile, system = library::kSystemFile, taken;
  struct Case {
    std::string path;
    std::optional<std::string> preview;
    std::optional<std::string_view> refused;
  } cases[] = {
      {(root / "engine/clients/hub.json").string(), std::nullopt, own},
      {(out / "hub-link.json").string(), std::nullopt, own},
      {(out / "engine-link/clients/hub.json").string(), std::nullopt, own},
      {(sealed / "secrets.json").string(), std::nullopt, own},
      {(out / "secrets-link.json").string(), std::nullopt, own},
      {sealed.string(), std::nullopt, own},
      {(root / "library/index.json").string(), std::nullopt, own},
      {(root / "images/../engine/clients/hub.json").string(), std::nullopt, own},
      {root.string(), std::nullopt, own},
      {photo, (out / "secrets-link.json").string(), own},
      {(out / "hub-hard.json").string(), std::nullopt, own},
      {(out / "secrets-hard.json").string(), std::nullopt, own},
      {photo, (out / "hub-hard.json").string(), own},
      {"/proc/self/environ", std::nullopt, system},
      {"/proc/self/status", std::nullopt, system},
      {"/sys/kernel", std::nullopt, system},
      {"/dev/null", std::nullopt, system},
      {photo, "/proc/self/environ", system},
      {photo, "/proc/no/such/file", system},
      {(out / "fifo").string(), std::nullopt, library::kNotRegular},
      {photo, (out / "fifo").string(), library::kPreviewNotRegular},
      {photo, out.string(), library::kPreviewNotRegular},
      {(root / "images/2025-01-01/a.png").string(), std::nullopt, taken},
      {(root / "studio/voices").string(), std::nullopt, taken},
      {photo, (out / "not-there-yet.png").string(), taken},
  };
  // The preview path is checked by the same rules as the file path, and a refused preview refuses
  // the whole registration. A missing preview under the outside folder is accepted, but
  // "/proc/no/such/file" is refused as a system file even though it does not exist.
  for (const auto& c : cases) {
    auto got = lib->register_file("", c.path, "ide", c.preview, nullptr);
    if (c.refused) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, *c.refused) << c.path << " " << c.preview.value_or("");
    } else {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message;
    }
  }
  // An own-file refusal is reported by the own flag; a system file is reported only by its text.
  EXPECT_TRUE(lib->open_outside_own(out / "hub-hard.json").error().own);
  EXPECT_EQ(lib->open_outside_own("/proc/self/environ").error().text, library::kSystemFile);

  // A registration that passes, then becomes a link to the sealed secrets file.
  write_file(out / "later.png", "png");
  auto later = lib->register_file("Later", (out / "later.png").string(), "ide", std::nullopt, nullptr);
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_TRUE(lib->file(later->id));
  ASSERT_TRUE(lib->preview(later->id));
  fs::remove(out / "later.png");
  fs::create_symlink(sealed / "secrets.json", out / "later.png");
  // Asked again at once, from the list still cached.
  EXPECT_FALSE(lib->file(later->id));
  EXPECT_FALSE(lib->preview(later->id));
  // After the listing is rebuilt, the item is no longer listed at all.
  lib->invalidate();
  EXPECT_FALSE(lib->get(later->id));

  // What leaves is the file that was checked: a link to the engine's own file swapped in at its
  // path between the check and the serve changes nothing.
  fs::remove(out / "later.png");
  write_file(out / "later.png", "png");
  lib->invalidate();
  // Both descriptors are opened while later.png is a plain file; the swap that follows must not
  // change what they read.
  auto checked = lib->file(later->id);
  ASSERT_TRUE(checked);
  auto opened = lib->open_outside_own(out / "later.png");
  ASSERT_TRUE(opened);
  fs::remove(out / "later.png");
  fs::create_symlink(sealed / "secrets.json", out / "later.png");
  EXPECT_EQ(engine_core::files::read_bounded_fd(checked->fd.get(), 1024).value(), "png");
  EXPECT_EQ(engine_core::files::read_bounded_fd(opened->get(), 1024).value(), "png");
  // A fresh open after the swap sees the link and refuses it as own.
  auto refused = lib->open_outside_own(out / "later.png");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().own);

  // Nor does another name of an own file put in its place.
  fs::remove(out / "later.png");
  // A hard link to the engine's client file takes the path's place: it is not served, and after a
  // rescan it is not listed.
  fs::create_hard_link(root / "engine/clients/hub.json", out / "later.png");
  EXPECT_FALSE(lib->file(later->id));
  lib->invalidate();
  EXPECT_FALSE(lib->get(later->id));
}

// A read within a store's folder follows a link only while it stays in the folder, never
// hands out another name of an own file, and with Links::none follows no link at all.
TEST(LibraryOwnPlaces, AReadWithinAFolderStaysInIt) {
  LibraryTree tree;
  const auto& root = tree.root();
  const auto& out = tree.outside();
  const auto sealed = out / "secrets";
  const auto folder = root / "studio/designs";
  write_file(sealed / "secrets.json", "vault");
  tree.file("engine/clients/hub.json", "hub");
  tree.file("studio/designs/d.png", "design");
  tree.file("studio/designs/sub/v.glb", "model");
  write_file(out / "photo.png", "photo");
  // Inside the designs folder: alias.png links within it, out.png links outside, and secrets.png
  // links into the sealed place. hub.png and mine.png are hard links to the engine's file and to a
  // user photo.
  fs::create_symlink(folder / "d.png", folder / "alias.png");
  fs::create_symlink(out / "photo.png", folder / "out.png");
  fs::create_symlink(sealed / "secrets.json", folder / "secrets.png");
  fs::create_hard_link(root / "engine/clients/hub.json", folder / "hub.png");
  fs::create_hard_link(out / "photo.png", folder / "mine.png");
  auto lib = tree.open({sealed});

  const std::string outside = "The file lies outside its folder.";
  struct Case {
    std::string name;
    library::Links links;
    std::optional<std::string> bytes;  // nothing: refused for where it lies
  } cases[] = {
      {"d.png", library::Links::inside, "design"},
      {"sub/v.glb", library::Links::inside, "model"},
      {"alias.png", library::Links::inside, "design"},
      {"mine.png", library::Links::inside, "photo"},
      {"out.png", library::Links::inside, std::nullopt},
      {"secrets.png", library::Links::inside, std::nullopt},
      {"hub.png", library::Links::inside, std::nullopt},
      {"d.png", library::Links::none, "design"},
      {"mine.png", library::Links::none, "photo"},
      {"hub.png", library::Links::none, std::nullopt},
  };
  // Refusals for where a file lies set the own flag, including a link that leaves the folder. Hard
  // links are not followed links, so mine.png reads even with Links::none, while hub.png is
  // refused in both modes.
  for (const auto& c : cases) {
    auto read = lib->read_within(folder, folder / c.name, 1024, c.links);
    if (c.bytes) {
      EXPECT_EQ(read.value_or("(refused)"), *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().own) << c.name;
    }
  }
  // Called without a links argument, out.png is refused with the outside-folder text and hub.png
  // with the own-file text.
  EXPECT_EQ(lib->read_within(folder, folder / "out.png", 1024).error().text, outside);
  EXPECT_EQ(lib->read_within(folder, folder / "hub.png", 1024).error().text, library::kOwnFile);
  // A link at the file's own name is refused by the open itself when no link may be followed.
  auto no_link = lib->open_within(folder, folder / "alias.png", library::Links::none);
  ASSERT_FALSE(no_link);
  EXPECT_FALSE(no_link.error().own);
  // A missing file simply fails to open.
  EXPECT_FALSE(lib->open_within(folder, folder / "gone.png"));
}

// A hard link to an own file among the scanned folders lists nothing, as a picture, a record
// or a brand, while a picture the user keeps under two names of their own still lists.
TEST(LibraryOwnPlaces, HardLinksInTheScannedFoldersAreNotListed) {
  // The tree holds only these files, so the single expected id shows that both hard links to
  // hub.json were left out.
  LibraryTree tree;
  tree.file("engine/clients/hub.json", R"({"id":"hub","secret":"s"})");
  const auto& root = tree.root();
  tree.file("images/set/leak.json", R"({"id":"leak"})");
  // The picture "leak" has its png as another name of the engine's client file, so it is not
  // listed.
  fs::create_hard_link(root / "engine/clients/hub.json", root / "images/set/leak.png");
  fs::create_directories(root / "design-systems");
  fs::create_hard_link(root / "engine/clients/hub.json", root / "design-systems/hub.json");
  tree.file("images/set/mine.json", R"({"id":"mine"})");
  tree.file("images/set/mine.png", "png");
  fs::create_directories(tree.outside());
  // mine.png also has a name outside the root, but neither name belongs to the engine, so it still
  // lists.
  fs::create_hard_link(root / "images/set/mine.png", tree.outside() / "mine-too.png");
  auto lib = tree.open();
  std::vector<std::string> ids;
  for (const auto& item : *lib->all()) ids.push_back(item.id);
  EXPECT_EQ(ids, std::vector<std::string>{"image:mine"});
}

TEST_F(LibraryEdits, RegisteringAPathAgainReplacesItsRegistration) {
  const auto path = (tree_.outside() / "notes.xyz").string();
  auto first = lib_->register_file("First", path, "hub", std::nullopt, nullptr);
  ASSERT_TRUE(first);
  // Moves the fake clock 5 seconds, so the second registration's created_at is 5000 ms later than
  // the first's.
  tree_.clock().advance(std::chrono::seconds(5));
  auto second = lib_->register_file("Second", path, "ide", "/preview.png", nlohmann::json{{"k", 1}});
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at + 5000);

  auto index = library::parse_index(read_file(root() / "library/index.json"));
  ASSERT_TRUE(index);
  std::vector<std::string> paths;
  for (const auto& r : index->registered) paths.push_back(r.path);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1);
  // The index stores the id without the 5-character "file:" prefix; it is 32 characters long, like
  // the fixture's ids.
  EXPECT_EQ(index->registered.back().id, second->id.substr(5));
  EXPECT_EQ(index->registered.back().id.size(), 32u);
  EXPECT_EQ(index->registered.back().preview_path, "/preview.png");
  EXPECT_EQ(index->registered.back().meta, (nlohmann::json{{"k", 1}}));
  // Both earlier ids for this path are gone: the one made above and the fixture's notes
  // registration.
  EXPECT_FALSE(lib_->get(first->id));
  EXPECT_FALSE(lib_->get(kNotesId));
}

}  // namespace
