#pragma once
// One small data root with every source the library scans, and an outside folder for
// registered files. Times are minutes after 2025-01-01T00:00:00Z, each item its own.
#include <engine_core/library/library.hpp>
#include <platform/clock.hpp>
#include <platform/file_write.hpp>

#include <temp_home.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace library_fixture {

namespace fs = std::filesystem;
namespace library = engine_core::library;
using test_support::read_file;
using test_support::write_file;

inline constexpr std::uint64_t kT0 = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
inline std::uint64_t at_minute(int m) { return kT0 + static_cast<std::uint64_t>(m) * 60'000; }
inline std::string iso(int m) { return fmt::format("2025-01-01T{:02}:{:02}:00Z", m / 60, m % 60); }

inline void set_mtime(const fs::path& p, std::uint64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class LibraryTree {
 public:
  LibraryTree() {
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(at_minute(90))));
  }
  ~LibraryTree() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  LibraryTree(const LibraryTree&) = delete;
  LibraryTree& operator=(const LibraryTree&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& outside() const { return outside_; }
  platform::FakeClock& clock() { return *clock_; }

  // `sealed`: the engine's places beside the root, as the secret store is.
  std::shared_ptr<library::Library> open(std::vector<fs::path> sealed = {}) {
    return library::Library::at(root_, {}, clock_, std::move(sealed));
  }
  // Opened, and its own-files index walked, as after the engine's first walk at start.
  std::shared_ptr<library::Library> walked(std::vector<fs::path> sealed = {}) {
    auto lib = open(std::move(sealed));
    lib->own_index()->build();
    return lib;
  }

  void file(const fs::path& relative, const std::string& content) { write_file(root_ / relative, content); }

  // Lays out every source; see the table in scan_test.cpp for what each lists as.
  void lay_out_all() {
    // Pictures: one with and one without X.png, ids that break the rule, a loose record.
    file("images/2025-01-01/a.json",
         fmt::format(R"({{"id":"pic1","message":"","prompt":"A Red Fox","width":512,
      "height":256,"model":"m1","refs":["x"],"imported":true,"createdAt":"{}"}})",
                     iso(10)));
    file("images/2025-01-01/a.png", "png-a");
    file("images/2025-01-02/c.json",
         R"({"id":"pic2","message":"Sunset over hills","app":"airdock","parentId":"pic1"})");
    file("images/2025-01-02/c.png", "png-cc");
    set_mtime(root_ / "images/2025-01-02/c.png", at_minute(20));
    file("images/2025-01-01/b.json", R"({"id":"nopng","prompt":"lost"})");
    const std::pair<std::string, std::string> broken_ids[] = {
        {"s", "has space"}, {"l", std::string(81, 'x')}, {"k", "a:b"}};
    for (const auto& [name, id] : broken_ids) {
      file(fmt::format("images/2025-01-01/{}.json", name), fmt::format(R"({{"id":"{}"}})", id));
      file(fmt::format("images/2025-01-01/{}.png", name), "png");
    }
    file("images/loose.json", R"({"id":"loose"})");
    file("images/loose.png", "png");

    // Videos: webm beside mp4, and mp4 alone without a poster.
    file("videos/v1/clip.json",
         fmt::format(R"({{"id":"vid1","prompt":"Waves","frames":48,"fps":24,"createdAt":"{}"}})", iso(30)));
    file("videos/v1/clip.webm", "webm-data");
    file("videos/v1/clip.mp4", "mp4");
    file("videos/v1/clip.png", "poster");
    file("videos/v1/other.json",
         fmt::format(R"({{"id":"vid2","message":"Other","createdAt":"{}"}})", iso(31)));
    file("videos/v1/other.mp4", "mp4-other");

    // Brands: an svg logo with an asset folder, a broken data URL that falls back to the favicon.
    file("design-systems/acme.json",
         fmt::format(R"({{"id":"acme","name":"Acme","logo":{{"kind":"svg","svg":"<svg/>"}},
           "url":"https://acme.example","createdAt":"{}"}})",
                     iso(40)));
    file("design-systems/acme/assets/logo.png", "asset");
    file("design-systems/broken.json",
         fmt::format(R"({{"id":"broken","logo":{{"dataUrl":"data:image/png;base64,AAE"}},
           "favicon":"data:image/x-icon;base64,AAEC","createdAt":"{}"}})",
                     iso(41)));

    // Tinkery apps: a manifest object with an icon, a manifest that is an array, a dotted name.
    file("tinkery/apps/todo/zorvelle.app.json",
         fmt::format(R"({{"name":"Todo","createdAt":{},"description":"Lists"}})", at_minute(50)));
    file("tinkery/apps/todo/app/icon.svg", "<svg>icon</svg>");
    file("tinkery/apps/list/zorvelle.app.json", "[1,2]");
    set_mtime(root_ / "tinkery/apps/list/zorvelle.app.json", at_minute(51));
    file("tinkery/apps/has.dot/zorvelle.app.json", R"({"name":"Dot"})");
    file("tinkery/data/todo.json", "{}");
    file("tinkery/data/todo.chat.json", "{}");

    // The four studio folders.
    file("studio/designs/d1.json", fmt::format(R"({{"id":"d1","title":"  ","createdAt":"{}"}})", iso(60)));
    file("studio/designs/d1.png", "design-png");
    file("studio/motion/m1.json", fmt::format(R"({{"id":"m1","title":"Spin","createdAt":"{}"}})", iso(61)));
    file("studio/motion/m1.mp4", "motion");
    file("studio/voices/v1.json",
         fmt::format(R"({{"id":"v1","text":"Hello there","voiceName":"Ava","createdAt":"{}"}})", iso(62)));
    file("studio/voices/v1.mp3", "mp3-data");
    file("studio/voices/v1.png", "wave");
    file("studio/voices/v1.music", "m");
    file("studio/voices/v1.voice", "v");
    file("studio/voices/v1/part.bin", "p");
    file("studio/voices/v2.json", fmt::format(R"({{"id":"v2","createdAt":"{}"}})", iso(63)));
    file("studio/voices/v2.png", "v2-png");
    file("studio/voices/v3.json", fmt::format(R"({{"id":"v3","createdAt":"{}"}})", iso(64)));
    file("studio/models/g1.json", fmt::format(R"({{"id":"g1","createdAt":"{}"}})", iso(65)));
    file("studio/models/g1.glb", "glb");

    // Registered files, in the index: an upper-case PNG, an unknown extension, a missing file.
    write_file(outside_ / "PHOTO.PNG", "photo");
    write_file(outside_ / "notes.xyz", "notes!");
    file("library/index.json", fmt::format(R"({{"registered":[
      {{"id":"{}","title":"Photo","path":"{}","sourceApp":"hub","createdAt":{},"meta":{{"prompt":"zebra"}}}},
      {{"id":"{}","title":"Notes","path":"{}","sourceApp":"ide","createdAt":{}}},
      {{"id":"{}","title":"Gone","path":"{}","sourceApp":"ide","createdAt":{}}}],
      "links":{{"image:pic1":[{{"app":"ide","label":"Used","at":5}}]}}}})",
                                           kPhoto, (outside_ / "PHOTO.PNG").string(), at_minute(70), kNotes,
                                           (outside_ / "notes.xyz").string(), at_minute(71), kGone,
                                           (outside_ / "gone.txt").string(), at_minute(72)));
  }

  static constexpr const char* kPhoto = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kNotes = "fedcba9876543210fedcba9876543210";
  static constexpr const char* kGone = "00000000000000000000000000000000";

 private:
  fs::path dir_ = test_support::make_temp_dir("zorvelle-library-");
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

// Another program's write: no hook of the engine's sees it, only the folder's news.
inline void write_plain(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Whether the library refuses the file as the engine's own.
inline bool own(library::Library& lib, const fs::path& p) {
  auto opened = lib.open_outside_own(p);
  return !opened && opened.error().own;
}

// Sets the process's replace watch for one test.
struct Watching {
  explicit Watching(platform::file_write::ReplaceWatch& watch) {
    platform::file_write::set_replace_watch(&watch);
  }
  ~Watching() { platform::file_write::set_replace_watch(nullptr); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

}  // namespace library_fixture
