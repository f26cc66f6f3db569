#include <engine_core/text.hpp>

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
