#include <engine_core/common/text.hpp>

#include <gtest/gtest.h>

TEST(TextTrim, StripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /Volumes/Disk  ", "/Volumes/Disk"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0\u2003secret\u3000\u2029", "secret"},  // no-break, em and ideographic spaces
      {"\u200Bx\u200B", "\u200Bx\u200B"},            // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xC3", "\xC3"},  // a cut-off sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(engine_core::text::trim(c.in), c.out) << "input: " << c.in;
}

TEST(TextUtf8, ValidityAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"B\xC3\x9C"
       "cher",
       true,
       "B\xC3\x9C"
       "cher"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_core::text::valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(engine_core::text::lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Text, CutsAndCodePointsCountScalarValues) {
  using engine_core::text::code_points;
  using engine_core::text::first_code_points;
  EXPECT_EQ(first_code_points("a\xC3\xA9\xF0\x9F\x98\x80z", 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("\xFF\xC3\xA9x", 2), "\xFF\xC3\xA9");  // an ill-formed byte counts as one
  EXPECT_EQ(code_points("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
  EXPECT_EQ(engine_core::text::ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(TextUtf8, LossyByMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"caf\xE9 na\xEFve", "caf" + r + " na" + r + "ve"},  // Latin-1: one per byte
      {"\xE2\x82", r},                                     // a cut character: one
      {"\xF0\x9F\x98", r},
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},          // overlong lead: never a start
      {"\xE0\x80\xAF", r + r + r},  // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF5\x80", r + r},
      {"\xF1\x80\x80\xE1\x80\xC0", r + r + r},
      {"\x80\xBF", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_core::text::lossy_utf8_by_subpart(c.in), c.out) << c.in;
}

TEST(Text, UnfinishedTailIsACharacterBegunAtTheEndThatMoreBytesCouldFinish) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xE2\x82\xAC", 0},          // whole
      {"a\xE2", 1},
      {"a\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F", 2},
      {"\xC3", 1},
      {"\xE0\x80", 0},                // E0 needs A0..BF next: never a character
      {"\xED\xA0", 0},                // a surrogate
      {"\xF4\x90", 0},                // past U+10FFFF
      {"\xF5", 0},
      {"\xC0", 0},
      {"\x82", 0},                     // a continuation without its lead
      {"\x80\x80\x80\x80", 0},
      {"\xE2\x82\xE2\x82", 2},      // the cut one before it is not the tail
      {"\xF0\x9F\x98\x80\xE2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_core::text::unfinished_tail(c.first), c.second) << c.first;
}
