/*
 * Tests the pack file helpers against scratch folders under the data root that TempHome provides.
 * It covers where a pack file lives and when it counts as verified, started or done. It checks how
 * a mirror environment variable changes download URLs, how deep the search for a server binary
 * goes, and when a running process counts as the older app. It also checks how the paused and
 * accepted state in packs.json is written, read and set aside when it cannot be read. FIFOs and
 * folders are placed where files are expected, to show they are treated as absent and never block.
 */
#include <engine_core/host/paths.hpp>
#include <engine_core/packs/files.hpp>
#include <platform/file_write.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// environ is passed to posix_spawn so the spawned process inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace packs = engine_core::packs;
using test_support::TempHome;
using test_support::write_file;

// The expected digest for every file that file_of builds; tests write it, or altered forms of it,
// as marker text.
constexpr const char* kDigest = "3605803b982cb64aead44f6c1b2ae36e3acdb41d8e46c8a94c6533bc4c67e597";

// The positional fields are name, url, bytes, digest, extract folder, subdir "models" and no
// strip, so file_path places the file under the item's models folder.
packs::PackFile file_of(std::string name, std::uint64_t bytes, std::optional<std::string> extract = {}) {
  return {std::move(name),    "https://h/" + name,   bytes, kDigest,
          std::move(extract), std::string("models"), {}};
}

// The item dir is packs/image, so every path below lands under data_root/packs/image.
packs::Item item_of(std::vector<packs::PackFile> files) {
  packs::Item it;
  it.id = "image";
  it.kind = "pack";
  it.dir = "packs/image";
  it.files = std::move(files);
  return it;
}

TEST(PackFiles, VerifiedByTheSizeAndATrimmedMarkerInAnyCase) {
  TempHome home;
  auto file = file_of("model.gguf", 4);
  auto item = item_of({file});
  auto path = packs::file_path(item, file);
  EXPECT_EQ(path, home.data_root() / "packs" / "image" / "models" / "model.gguf");
  // The marker sits beside the file, named after it with .sha256 added.
  EXPECT_EQ(packs::marker(path).filename(), "model.gguf.sha256");
  // The cases expect a marker with a leading space, a trailing newline and uppercase hex to still
  // match, so it is trimmed and compared without regard to case. A file one byte short of the
  // size, a missing marker, a marker with an extra character, or one that is not UTF-8 all fail.
  struct Case {
    std::string content;
    std::optional<std::string> marker;  // none: no marker file
    bool verified;
  } cases[] = {
      {"abcd", std::string(kDigest), true},
      {"abcd",
       " " +
           [] {
             std::string s = kDigest;
             for (auto& c : s) c = static_cast<char>(std::toupper(c));
             return s;
           }() +
           "\n",
       true},
      {"abc", std::string(kDigest), false},  // one byte short
      {"abcd", std::nullopt, false},
      {"abcd", std::string(kDigest) + "0", false},
      {"abcd", std::string("\xff") + kDigest, false},  // not UTF-8: absent
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    // The previous case's marker is removed first, so it cannot carry over into a case that
    // expects none.
    fs::remove(packs::marker(path));
    if (c.marker) write_file(packs::marker(path), *c.marker);
    EXPECT_EQ(packs::is_verified(path, file), c.verified) << c.content << " / " << c.marker.value_or("none");
    // For a file with no extract folder, file_done gives the same answer as is_verified.
    EXPECT_EQ(packs::file_done(item, file), c.verified);
  }
  // A marker that is a FIFO or a folder is absent, and reading it never waits.
  fs::remove(packs::marker(path));
  // Opening a FIFO for reading normally blocks until a writer appears, so the check returning at
  // all shows that the marker is not opened that way.
  ASSERT_EQ(::mkfifo(packs::marker(path).c_str(), 0600), 0);
  EXPECT_FALSE(packs::is_verified(path, file));
  fs::remove(packs::marker(path));
  fs::create_directory(packs::marker(path));
  EXPECT_FALSE(packs::is_verified(path, file));
}

TEST(PackFiles, PartialDownloadsAndUnpackedArchivesCountAsStarted) {
  TempHome home;
  auto plain = file_of("a.gguf", 10);
  auto archive = file_of("b.tar.gz", 10, "node");
  auto item = item_of({plain, archive});
  auto a = packs::file_path(item, plain);
  std::vector<packs::PackFile> files = {plain, archive};
  // part_len measures the path with .part added, and gives zero when that file does not exist.
  EXPECT_EQ(packs::part_len(a), 0u);
  EXPECT_FALSE(packs::any_file_started(item, files));
  write_file(fs::path(a.string() + ".part"), "");
  EXPECT_EQ(packs::part_len(a), 0u);
  EXPECT_FALSE(packs::any_file_started(item, files));  // an empty part is no progress
  write_file(fs::path(a.string() + ".part"), "1234567");
  EXPECT_EQ(packs::part_len(a), 7u);
  EXPECT_TRUE(packs::any_file_started(item, files));
  // Afterwards nothing counts as started, so the part file is among what remove_file_set deletes.
  packs::remove_file_set(a);
  EXPECT_FALSE(packs::any_file_started(item, files));

  // The unpack marker alone says the archive is done, the archive file long gone.
  EXPECT_FALSE(packs::file_done(item, archive));
  // The marker .zorvelle-pack in the extract folder holds the digest; its trailing CRLF is
  // tolerated, and an archive that is done also counts as started.
  write_file(packs::item_dir(item) / "node" / ".zorvelle-pack", std::string(kDigest) + "\r\n");
  EXPECT_TRUE(packs::file_done(item, archive));
  EXPECT_TRUE(packs::any_file_started(item, files));
}

TEST(PackFiles, TheMirrorServesOnlyReleaseHostFiles) {
  // Only the first file's URL is on the release host; the second file is on another host and
  // serves as the control.
  packs::PackFile release{
      "m.tar.gz", "https://releases.zorvelle.com/packs/tinkery/m.tar.gz", 1, kDigest, {}, {}, {}};
  packs::PackFile model{"q.gguf", "https://huggingface.co/unsloth/q.gguf", 1, kDigest, {}, {}, {}};
  // The mirror replaces the URL's scheme and host and keeps the path: surrounding spaces and the
  // trailing double slash are dropped, so the result is base/packs/tinkery/m.tar.gz. A blank,
  // empty or non-UTF-8 value is ignored.
  struct Case {
    std::optional<std::string> mirror;
    std::string release_url;
  } cases[] = {
      {std::nullopt, release.url},
      {"  https://mirror.example/base//  ", "https://mirror.example/base/packs/tinkery/m.tar.gz"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/packs/tinkery/m.tar.gz"},
      {"   ", release.url},
      {"", release.url},
      {"\xff", release.url},
  };
  for (const auto& c : cases) {
    // setenv with overwrite 1 replaces the previous case's value.
    if (c.mirror)
      ::setenv("ZORVELLE_PACK_MIRROR", c.mirror->c_str(), 1);
    else
      ::unsetenv("ZORVELLE_PACK_MIRROR");
    EXPECT_EQ(packs::download_url(release), c.release_url) << c.mirror.value_or("unset");
    // The URL on the other host is returned unchanged, whatever the mirror is set to.
    EXPECT_EQ(packs::download_url(model), model.url);
  }
  ::unsetenv("ZORVELLE_PACK_MIRROR");
}

TEST(PackFiles, TheServerProgramIsFoundAtMostThreeFoldersDown) {
  auto dir = test_support::make_temp_dir();
  fs::create_directories(dir / "x" / "sd-server");  // a folder of that name does not count
  // With depth 3 the search reaches dir/a/b/c but not dir/a/b/c/d, so the file one level deeper is
  // not found.
  EXPECT_FALSE(packs::find_binary(dir, 3));
  write_file(dir / "a" / "b" / "c" / "d" / "sd-server", "");
  EXPECT_FALSE(packs::find_binary(dir, 3));
  write_file(dir / "a" / "b" / "c" / "sd-server", "");
  EXPECT_EQ(packs::find_binary(dir, 3), dir / "a" / "b" / "c" / "sd-server");
  // With depth 2 the same file is one level too deep.
  EXPECT_FALSE(packs::find_binary(dir, 2));
  // A root that does not exist gives no result rather than an error.
  EXPECT_FALSE(packs::find_binary(dir / "missing", 3));
  fs::remove_all(dir);
}

TEST(LegacyApp, NamedLikeTheProductAndNotOneOfItsCommandLineTools) {
  using engine_core::process::ProcessInfo;
  auto proc = [](std::string name, std::optional<fs::path> exe) {
    return ProcessInfo{1, {}, std::move(exe), std::move(name)};
  };
  // The folder holding the executable decides the matches: a folder named like the command-line
  // install, or a cli folder under a release build folder in any case, rules the process out. A
  // debug build, another cli folder, no known exe or a file at the root still counts, and a
  // different name such as the engine's never counts.
  struct Case {
    ProcessInfo p;
    bool counts;
  } cases[] = {
      {proc("ZORVELLE", "/Applications/Zorvelle CLI/zorvelle"), false},
      {proc("zorvelle", "/src/target/Release/cli/zorvelle"), false},
      {proc("zorvelle", "/src/target/debug/cli/zorvelle"), true},
      {proc("zorvelle", "/opt/cli/zorvelle"), true},
      {proc("zorvelle", std::nullopt), true},
      {proc("zorvelle", "/zorvelle"), true},  // no plain folder name
      {proc("zorvelle-engine", "/Applications/Zorvelle.app/zorvelle-engine"), false},
      {proc("Zorvelle", "/Applications/Zorvelle.app/Contents/MacOS/Zorvelle"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(packs::legacy_app_among({c.p}), c.counts) << c.p.name << " " << c.p.exe.value_or("none");
}

TEST(LegacyApp, SeenAmongTheRunningProcesses) {
  auto dir = test_support::make_temp_dir();
  // A copy of /bin/sleep runs under the checked name with argument 60, so it stays alive while
  // legacy_app_running scans; it is then killed and reaped so it neither outlives the check nor
  // lingers as a zombie.
  auto run = [&](const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / "zorvelle", fs::copy_options::overwrite_existing);
    pid_t pid = 0;
    std::string program = (folder / "zorvelle").string();
    char arg1[] = "60";
    char* argv[] = {program.data(), arg1, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    bool seen = packs::legacy_app_running();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seen;
  };
  // Before anything is spawned nothing matches; this relies on no such process already running on
  // the machine.
  EXPECT_FALSE(packs::legacy_app_running());
  EXPECT_TRUE(run(dir / "debug" / "cli"));
  // A lowercase release folder is excluded just as Release is.
  EXPECT_FALSE(run(dir / "release" / "cli"));
  EXPECT_FALSE(run(dir / "Zorvelle CLI"));
  fs::remove_all(dir);
}

TEST(SavedState, RoundTripsInItsLayoutAndReadsAllOrNothing) {
  TempHome home;
  auto file = home.data_root() / "engine" / "packs.json";
  write_file(file, R"({"paused": {"image": null}})");
  auto saved = packs::load_saved();
  // A null paused value reads as a present key with no variant.
  ASSERT_EQ(saved.paused.size(), 1u);
  EXPECT_EQ(saved.paused.at("image"), std::nullopt);
  EXPECT_TRUE(saved.accepted.empty());
  packs::store_saved(saved);
  // store_saved writes both maps, even empty ones, indented by two spaces and with no trailing
  // newline.
  EXPECT_EQ(test_support::read_file(file),
            "{\n  \"paused\": {\n    \"image\": null\n  },\n  \"accepted\": {}\n}");
  // The write goes through a .tmp name and leaves no .tmp file behind.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  saved.paused["video"] = "quality";
  saved.accepted["video-audio"] = "https://l";
  packs::store_saved(saved);
  auto again = packs::load_saved();
  EXPECT_EQ(again.paused, saved.paused);
  EXPECT_EQ(again.accepted, saved.accepted);

  // What does not read is kept aside, so the next change cannot destroy it.
  const fs::path aside = file.string() + ".bad";
  // Each bad text fails for a different reason: a trailing comma, a duplicate key, a number where
  // a string or null belongs, text after the object, and an array. Each one gives empty state and
  // moves the file to the .bad name.
  for (std::string bad : {R"({"paused": {"image": null},})", R"({"paused": {}, "paused": {}})",
                          R"({"paused": {"image": 1}, "accepted": {}})", R"({"paused": {}} x)", "[]"}) {
    write_file(file, bad);
    auto s = packs::load_saved();
    EXPECT_TRUE(s.paused.empty() && s.accepted.empty()) << bad;
    EXPECT_FALSE(fs::exists(file)) << bad;
    EXPECT_EQ(test_support::read_file(aside), bad);
    fs::remove(aside);
  }
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // never waited on
  EXPECT_TRUE(packs::load_saved().paused.empty());
  // The FIFO itself is moved aside rather than read.
  EXPECT_TRUE(fs::is_fifo(aside));
  fs::remove(aside);
  fs::create_directories(file / "kept");  // a read error, not a missing file
  EXPECT_TRUE(packs::load_saved().paused.empty());
  // The folder is moved aside whole, and the store that follows writes a new file without touching
  // it.
  EXPECT_TRUE(fs::exists(aside / "kept"));
  packs::store_saved(saved);
  EXPECT_TRUE(fs::exists(aside / "kept"));
  fs::remove_all(aside);
  fs::remove(file);

  // A write that cannot finish leaves the previous state whole.
  packs::store_saved(saved);
  // A folder at the .tmp name blocks the temporary write, so the load still returns saved's
  // accepted map and not other's empty one.
  fs::create_directory(file.string() + ".tmp");
  packs::Saved other;
  packs::store_saved(other);
  EXPECT_EQ(packs::load_saved().accepted, saved.accepted);
}

TEST(SavedState, AnUnreadableFileThatCannotBeSetAsideIsNeverWrittenOver) {
  TempHome home;
  auto file = home.data_root() / "engine" / "packs.json";
  // This is the name for slot kMaxSetAsides; removing just it later frees exactly one slot.
  const fs::path aside = platform::file_write::set_aside_name(file, platform::file_write::kMaxSetAsides);
  const std::string unreadable = R"({"paused": {"image": null},)";
  write_file(file, unreadable);
  test_support::take_every_set_aside_name(file);  // the move aside fails
  EXPECT_TRUE(packs::load_saved().paused.empty());

  packs::Saved saved;
  saved.paused["video"] = "quality";
  auto refused = packs::store_saved(saved);
  // store_saved returns an error message on failure and nullopt on success; it refuses here
  // because writing would destroy bytes that could not be set aside.
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("Could not save the packs' state: ")) << *refused;
  EXPECT_EQ(test_support::read_file(file), unreadable);

  // Once a name is free, the file goes aside first and the write goes through.
  fs::remove_all(aside);
  // With a free name, the store first moves the unreadable file there and then writes.
  EXPECT_EQ(packs::store_saved(saved), std::nullopt);
  EXPECT_EQ(test_support::read_file(aside), unreadable);
  EXPECT_EQ(packs::load_saved().paused, saved.paused);
}

}  // namespace
