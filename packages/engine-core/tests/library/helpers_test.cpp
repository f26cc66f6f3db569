// The small readers the scan relies on: record times, titles, ids, types and data URLs.
#include <engine_core/library/item.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace library = engine_core::library;
using library::Kind;

// Each expected value is counted from jan2 in milliseconds. A time with an offset is moved to UTC,
// so 03:04:05.5+02:00 becomes 01:04:05 plus 500 ms, and -01:30 adds 5400 s. A time with no zone is
// read as UTC, only the first three fraction digits count (.1234 gives 123 ms), and a time before
// the epoch is refused.
TEST(LibraryHelpers, ParseTimeReadsRecordTimes) {
  const std::uint64_t jan2 = 1'735'776'000'000;  // 2025-01-02T00:00:00Z
  // 3 h 4 min 5 s is 11045 s, so this is jan2 plus 11045000 ms.
  const std::uint64_t at_030405 = jan2 + (3 * 3600 + 4 * 60 + 5) * 1000;
  struct Case {
    const char* text;
    // Empty when parse_time must refuse the text.
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"2025-01-02T03:04:05.5+02:00", jan2 + (1 * 3600 + 4 * 60 + 5) * 1000 + 500},
      {"2025-01-02 03:04:05Z", at_030405},
      {"2025-01-02T03:04:05", at_030405},
      {"2025-01-02T03:04:05.1234Z", at_030405 + 123},
      {"2025-01-02T03:04:05.", at_030405},
      {"2025-01-02T03:04:05-01:30", at_030405 + 5400 * 1000},
      {"2025-01-02T03:04:05-0130", at_030405},  // fewer than 6 bytes left: no zone
      {"2025-01-02T03x04y05", at_030405},       // the separators of the time are not looked at
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-01-02T03:04:05+aa:00", std::nullopt},
      {"2025/01/02T03:04:05", std::nullopt},
      {"2025-01-02X03:04:05", std::nullopt},
      {"2025-1a-02T03:04:05", std::nullopt},
      {"2025-01-02T03:04:0", std::nullopt},
      {"not a date at all, really", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library::parse_time(c.text), c.ms) << c.text;
}

// n counts code points, not bytes. White space is trimmed first. A longer text is cut to n, a
// space ending the cut is not kept, and three bytes are appended. A text of exactly n code points
// comes back whole.
TEST(LibraryHelpers, ClipCutsAtCodePointsAndTrims) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  // 95 two-byte code points make 190 bytes, so a clip to 90 must keep 180 bytes and never split a
  // code point.
  std::string e95;
  for (int i = 0; i < 95; ++i) e95 += e;
  std::string e90;
  for (int i = 0; i < 90; ++i) e90 += e;
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {std::string(100, 'a'), 90, std::string(90, 'a') + "\xE2\x80\xA6"},
      {std::string(90, 'a'), 90, std::string(90, 'a')},
      {std::string(89, 'a') + " " + std::string(10, 'b'), 90, std::string(89, 'a') + "\xE2\x80\xA6"},
      {e95, 90, e90 + "\xE2\x80\xA6"},
      {"\xE2\x80\x83 title \n", 90, "title"},  // em space and newline are white space
      {std::string(130, 'x'), 120, std::string(120, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(library::clip(c.text, c.n), c.want) << c.text;
}

// The cases accept only a known lowercase kind, a colon, and 1 to 80 letters, digits, hyphens or
// underscores. A second colon, a space, a dot, an 81st character or an empty rest is refused.
TEST(LibraryHelpers, KindOfAcceptsOnlyWellFormedIds) {
  struct Case {
    std::string id;
    std::optional<Kind> kind;
  } cases[] = {
      {"image:abc-1_Z", Kind::image},
      {"file:0123456789abcdef0123456789abcdef", Kind::file},
      {"voice:" + std::string(80, 'v'), Kind::voice},
      {"app:todo", Kind::app},
      {"voice:" + std::string(81, 'v'), std::nullopt},
      {"Image:abc", std::nullopt},
      {"image:", std::nullopt},
      {"image:a:b", std::nullopt},
      {"image:a b", std::nullopt},
      {"image:a.b", std::nullopt},
      {"music:abc", std::nullopt},
      {"image", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library::kind_of(c.id), c.kind) << c.id;
}

// The extension after the last dot is matched without regard to case, after a trailing slash is
// dropped. A bare dot-name, a double extension such as tar.gz, an unlisted extension or a
// non-UTF-8 byte in the extension gives nothing.
TEST(LibraryHelpers, MimeForLooksAtTheLastExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
  } cases[] = {
      {"/a/PHOTO.PNG", "image/png"},    {"x.jpeg", "image/jpeg"},
      {"/a/b.Md", "text/plain"},        {"/a/b.json/", "application/json"},
      {"/a/v.webm", "video/webm"},      {"/a/m.glb", "model/gltf-binary"},
      {"/a/\xFF.svg", "image/svg+xml"}, {"/a/song.mp3", std::nullopt},
      {"/a/.png", std::nullopt},        {"/a/b", std::nullopt},
      {"/a/b.tar.gz", std::nullopt},    {"/a/b.\xFF", std::nullopt},
      {"/a/..", std::nullopt},          {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library::mime_for(c.path), c.mime) << c.path;
}

// In AAE= the E leaves bits 00 after 16 decoded bits, but in AAF= the F leaves 01, so it is
// refused. Text without ;base64 is kept as written, not percent-decoded. Parameters such as
// charset are dropped from mime.
TEST(LibraryHelpers, ParseDataUrlTakesCanonicalBase64Only) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
    std::string mime;
  } cases[] = {
      {"data:image/png;base64,AAEC", std::string("\0\1\2", 3), "image/png"},
      {"data:image/png;base64,AAE=", std::string("\0\1", 2), "image/png"},
      {"data:,hello", "hello", ""},
      {"data:text/plain;charset=utf-8,a%20b", "a%20b", "text/plain"},
      {"data:;base64,", "", ""},
      {"data:image/png;base64,AAE", std::nullopt, ""},   // padding missing
      {"data:image/png;base64,AAF=", std::nullopt, ""},  // stray bits in the last character
      {"data:image/png;base64, AAEC", std::nullopt, ""},
      {"DATA:,x", std::nullopt, ""},
      {"data:image/png", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = library::parse_data_url(c.text);
    // ASSERT ends the test before *c.bytes is read on a mismatch.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes) << c.text;
    EXPECT_EQ(got->mime, c.mime) << c.text;
  }
}

}  // namespace
