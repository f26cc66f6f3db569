// The studio's file helpers: collections and ids, whole-file writes, audio types, the
// file slots of the save route, and which brand asset file a lookup finds.
#include "brands/asset_file.hpp"
#include "creations/creations_api.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using test_support::read_file;
using test_support::write_file;
using nlohmann::json;
using namespace std::string_view_literals;

// "<status> <code> <message>" of an error answer.
std::string error_of(const http::Response& res) {
  auto body = json::parse(res.body);
  return std::to_string(res.status) + " " + body["error"]["code"].get<std::string>() + " " +
         body["error"]["message"].get<std::string>();
}

// Builds a zero-filled string of `size` bytes and writes `head` over its first bytes, so `head`
// must be no longer than `size`. For example, `bytes({0xFF, 0xFB}, 12)` gives FF FB followed by
// ten zero bytes.
std::string bytes(std::initializer_list<unsigned char> head, std::size_t size) {
  std::string s(size, '\0');
  std::size_t i = 0;
  for (auto b : head) s[i++] = static_cast<char>(b);
  return s;
}
// Writes `head` into a zero-filled string of `size` bytes, starting at offset `at`.
// `std::string::replace` throws `std::out_of_range` when `at` is past `size`. For example,
// `text_head("ftyp", 12, 4)` gives four zero bytes, then "ftyp", then four zero bytes, which puts
// the type where an MP4 box header has it.
std::string text_head(std::string_view head, std::size_t size, std::size_t at = 0) {
  std::string s(size, '\0');
  s.replace(at, head.size(), head);
  return s;
}

// Ids of up to 64 ASCII letters, digits and hyphens pass; 65 characters, underscore, dot, empty,
// "..", slash and non-ASCII are refused. Collection names must match exactly, case included.
// "images" with a bad id still answers unknown collection, which shows the collection is tested
// first. With no id, only the collection is checked.
TEST(CheckCollection, TheCollectionIsTestedBeforeTheId) {
  const std::string unknown = "404 not_found Unknown collection.", bad = "400 invalid_id Invalid id.";
  struct Case {
    std::string collection;
    std::optional<std::string> id;
    std::string error;  // empty: allowed
  };
  // Each case pairs a collection and an optional id with the expected "<status> <code> <message>",
  // or with an empty string when the pair is allowed.
  const std::vector<Case> cases = {
      {"models", "m1", ""},           {"motion", std::string(64, 'a'), ""},
      {"voices", "A-9", ""},          {"designs", std::nullopt, ""},
      {"Models", "m1", unknown},      {"model", "m1", unknown},
      {"images", "abc_def", unknown}, {"models", std::string(65, 'a'), bad},
      {"models", "abc_def", bad},     {"models", "a.b", bad},
      {"models", "", bad},            {"models", "caf\xc3\xa9", bad},
      {"models", "..", bad},          {"models", "a/b", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection + " " + c.id.value_or("(none)"));
    auto refused = creations_api::check_collection(c.collection, c.id);
    // `check_collection` returns an answer only when it refuses, so an empty result is compared
    // with the empty expected error.
    EXPECT_EQ(refused ? error_of(*refused) : "", c.error);
  }
}

// Eleven bytes are too few even for a valid MP3 frame start, while twelve are enough. An MP3 frame
// needs FF and then a byte with its top three bits set and at least one layer bit set: E0 has no
// layer bit, DF lacks a sync bit. RIFF counts only with WAVE at offset 8, and "ftyp" only at
// offset 4.
TEST(SniffAudioMime, FirstBytesTellTheType) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> mime;
  };
  // The `sv` literals keep the embedded NUL bytes. A plain string literal would end at the first
  // NUL, and "WAVE" or "AVI " would never be written.
  const std::vector<Case> cases = {
      {"an MP3 frame of 11 bytes", bytes({0xFF, 0xFB}, 11), std::nullopt},
      {"ID3 in 12 bytes", text_head("ID3", 12), "audio/mpeg"},
      {"FF E0: layer bits 0", bytes({0xFF, 0xE0}, 12), std::nullopt},
      {"FF FB", bytes({0xFF, 0xFB}, 12), "audio/mpeg"},
      {"FF E2: one layer bit", bytes({0xFF, 0xE2}, 12), "audio/mpeg"},
      {"FF DF: no frame sync", bytes({0xFF, 0xDF}, 12), std::nullopt},
      {"RIFF WAVE", text_head("RIFF\0\0\0\0WAVE"sv, 12), "audio/wav"},
      {"RIFF AVI", text_head("RIFF\0\0\0\0AVI "sv, 12), std::nullopt},
      {"OggS", text_head("OggS", 12), "audio/ogg"},
      {"fLaC", text_head("fLaC", 12), "audio/flac"},
      {"ftyp at 4", text_head("ftyp", 12, 4), "audio/mp4"},
      {"ftyp at 0", text_head("ftyp", 12), std::nullopt},
      {"nothing known", std::string(64, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mime = creations_api::sniff_audio_mime(c.bytes);
    // The result is converted to `std::optional<std::string>` so that it compares directly with
    // the expected value.
    EXPECT_EQ(mime ? std::optional<std::string>(*mime) : std::nullopt, c.mime);
  }
}

// Each slot is tied to a collection and a file name, and the body must match the slot's type. A
// wrong type under a known name answers the media or audio error rather than unknown, as for
// models/preview.png with a GLB. MP4 needs more than 12 bytes: the 13-byte body passes, the
// 12-byte prefix fails. The limits are 64 MiB for PNG and GLB, 256 MiB for MP4 and 40 MiB for
// audio. The music and voice slots report their own name as ext.
TEST(ResolveSlot, ContentTestsAndNamesInTheirOrder) {
  const std::string png = bytes({0x89, 'P', 'N', 'G'}, 16), glb = text_head("glTF", 16),
                    mp4 = text_head("ftyp", 13, 4), wav = text_head("RIFF\0\0\0\0WAVE"sv, 16),
                    mp3 = text_head("ID3", 16);
  const std::string media = "400 invalid_file The file is not a valid PNG, GLB or MP4.",
                    audio = "400 invalid_file Use an MP3, WAV, OGG, FLAC or M4A file.",
                    not_mp3 = "400 invalid_file The file is not an MP3.", unknown = "404 not_found Unknown file.";
  struct Case {
    std::string collection, file, body;
    std::string result;  // "<ext> <limit>" or the error
  };
  const std::vector<Case> cases = {
      {"designs", "preview.png", png, "png 67108864"},
      {"voices", "preview.png", png, "png 67108864"},
      {"models", "preview.png", glb, media},
      {"models", "preview.png", "", media},
      {"models", "model.glb", glb, "glb 67108864"},
      {"motion", "model.glb", glb, media},
      {"motion", "video.mp4", mp4, "mp4 268435456"},
      {"motion", "video.mp4", mp4.substr(0, 12), media},
      {"models", "video.mp4", mp4, media},
      {"motion", "music", wav, "music 41943040"},
      {"motion", "voice", mp3, "voice 41943040"},
      {"motion", "voice", png, audio},
      {"models", "music", wav, unknown},
      {"voices", "audio.mp3", mp3, "mp3 41943040"},
      {"voices", "audio.mp3", wav, not_mp3},
      {"motion", "audio.mp3", mp3, unknown},
      {"models", "v2.glb", glb, unknown},
      {"models", "../x.json", glb, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection + "/" + c.file);
    auto slot = creations_api::resolve_slot(c.collection, c.file, c.body);
    // On success the slot is printed as "<ext> <limit>"; on failure the error answer is formatted
    // like the expected string.
    EXPECT_EQ(slot ? std::string(slot->ext) + " " + std::to_string(slot->limit) : error_of(slot.error()), c.result);
  }
}

TEST(WriteAtomic, CreatesTheFolderAndReplacesWholeOrNotAtAll) {
  test_support::TempHome home;
  const auto dir = creations_api::studio_dir("motion");
  EXPECT_EQ(dir, home.data_root() / "studio" / "motion");
  // `studio_dir` only joins paths under the data root and creates nothing; `write_atomic` creates
  // the folder itself.
  EXPECT_FALSE(fs::exists(dir)) << "path arithmetic only";

  const auto file = dir / "m1.music";
  EXPECT_EQ(creations_api::write_atomic(file, "first"), std::nullopt);
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(creations_api::write_atomic(file, "second"), std::nullopt);
  EXPECT_EQ(read_file(file), "second");
  // A successful write leaves no ".tmp" file beside the target.
  EXPECT_FALSE(fs::exists(dir / "m1.music.tmp"));

  // The target's name taken by a folder: the rename fails and the folder stays.
  fs::create_directories(dir / "m2.music" / "inside");
  auto failed = creations_api::write_atomic(dir / "m2.music", "x");
  ASSERT_TRUE(failed);
  // A failed write returns a message that ends with "(os error N)" instead of `std::nullopt`.
  EXPECT_TRUE(failed->ends_with(")")) << *failed;
  EXPECT_NE(failed->find("(os error "), std::string::npos) << *failed;
  EXPECT_TRUE(fs::is_directory(dir / "m2.music" / "inside"));
}

// `open` gives a writer whose `append` calls leave the target untouched. Dropping the writer
// without `finish` keeps the old content and removes the ".tmp" file. Only `finish` puts the new
// bytes in place.
TEST(PieceWrite, PutsThePiecesInPlaceOnlyWhenFinished) {
  test_support::TempHome home;
  const auto file = creations_api::studio_dir("motion") / "m1.mp4";
  write_file(file, "old");
  {
    auto w = creations_api::PieceWrite::open(file);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->append("new "), std::nullopt);
    EXPECT_EQ(read_file(file), "old");
    // Dropped unfinished: the upload broke off.
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  {
    auto w = creations_api::PieceWrite::open(file);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->append("new "), std::nullopt);
    EXPECT_EQ((*w)->append("video"), std::nullopt);
    EXPECT_EQ((*w)->finish(), std::nullopt);
  }
  EXPECT_EQ(read_file(file), "new video");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps the permission bits only: the finished file is readable and writable
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// PNG is preferred to SVG and JPG to WebP. A folder named like an asset is skipped. Names must
// match exactly: ".jpeg", ".PNG" and "logo2" are not found.
TEST(AssetFile, TheFirstRegularFileInTypeOrderWins) {
  struct Case {
    std::string name;
    std::vector<std::string> files;    // stored under the brand's assets folder
    std::vector<std::string> folders;  // folders named like an asset file
    std::optional<std::string> found;  // the file name found
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"png before svg", {"logo.svg", "logo.png"}, {}, "logo.png", "image/png"},
      {"jpg before webp", {"logo.webp", "logo.jpg"}, {}, "logo.jpg", "image/jpeg"},
      {"svg alone", {"logo.svg"}, {}, "logo.svg", "image/svg+xml"},
      {"avif alone", {"logo.avif"}, {}, "logo.avif", "image/avif"},
      {"a folder is no file", {"logo.gif"}, {"logo.png"}, "logo.gif", "image/gif"},
      {"other names and types", {"logo.jpeg", "logo.PNG", "logo2.png"}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh `TempHome` for each case starts every lookup with an empty assets folder.
    test_support::TempHome home;
    const auto assets = home.data_root() / "design-systems" / "acme" / "assets";
    for (const auto& f : c.files) write_file(assets / f, "x");
    for (const auto& d : c.folders) fs::create_directories(assets / d);
    auto found = brands_api::asset_file("acme", "logo");
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, assets / *c.found);
    EXPECT_EQ(found->mime, c.mime);
  }
}

// Symbolic links are followed to their targets, and a link to a missing file is passed over. Brand
// or asset names containing "..", empty names and names with an underscore find nothing.
TEST(AssetFile, LinksAreFollowedAndOddNamesBuildNoPath) {
  test_support::TempHome home;
  const auto assets = home.data_root() / "design-systems" / "acme" / "assets";
  write_file(home.path() / "elsewhere.webp", "x");
  fs::create_directories(assets);
  fs::create_symlink(home.path() / "gone.png", assets / "logo.png");
  fs::create_symlink(home.path() / "elsewhere.webp", assets / "logo.webp");
  auto found = brands_api::asset_file("acme", "logo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, assets / "logo.webp") << "a broken link is no file";
  EXPECT_EQ(found->mime, "image/webp");

  // A file the names would reach if they were joined as given.
  write_file(home.data_root() / "design-systems" / "x.png", "x");
  // Joined as given, "acme" and "../../x" would reach design-systems/x.png, the file written just
  // above; the lookup still finds nothing.
  EXPECT_FALSE(brands_api::asset_file("acme", "../../x"));
  EXPECT_FALSE(brands_api::asset_file("..", "x"));
  EXPECT_FALSE(brands_api::asset_file("acme", ""));
  EXPECT_FALSE(brands_api::asset_file("acme", "lo_go"));
}

}  // namespace
