/*
 * Tests brand_style. color_name turns a hex colour text into words: a hue with a lightness or
 * saturation modifier, an earthy name, or a step on the grey ladder. It returns nullopt for text
 * it cannot read. brand_phrase builds a "Color palette: ..." sentence from a brand's colors object
 * by naming each role's colour with color_name.
 */
#include <engine_core/studio/brand_style.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace brand_style = engine_core::brand_style;
using nlohmann::json;

// One colour text and the words expected for it; nullopt means color_name rejects the text.
struct ColorCase {
  std::string text;
  std::optional<std::string> words;
};

}  // namespace

// The rows show how text is read. ASCII and Unicode spaces (no-break, ideographic) around the text
// are trimmed, and "##abc" still reads. Hex digits are case-insensitive and 3 or 6 digits are
// read. Texts of 7 or 8 digits use only the first six, so #1122334 reads as 112233. Texts of 4 or
// 5 digits after '#', inner spaces, a 0x prefix, '-' and non-hex bytes give nullopt.
TEST(BrandStyle, ColorWords) {
  const ColorCase cases[] = {
      // Hues, modifiers and the tie of red and green.
      {"#1e40af", "blue"},
      {"#0f172a", "deep blue"},
      {"#2563eb", "vivid blue"},
      {"#ff0000", "vivid red"},
      {"#0000ff", "vivid indigo"},
      {"#00ffff", "vivid cyan"},
      {"#ffff00", "vivid yellow"},
      {"#f97316", "vivid coral"},
      {"#fde68a", "light amber"},
      {"#fef3c7", "pale amber"},
      {"#ffc0cb", "pale rose"},
      {"#800080", "dark magenta"},
      // Red is the largest channel and green < blue: the remainder is negative.
      {"#ff0080", "vivid pink"},
      // Earthy tones, and orange turned brown when dark.
      {"#c8b496", "tan"},
      {"#8c7355", "tan"},
      {"#5c4a32", "brown"},
      {"#d2b48c", "orange"},
      {"#7f3f00", "dark brown"},
      // The grey ladder.
      {"#fff", "white"},
      {"#FFF", "white"},
      {"#f7f7f7", "white"},
      {"#f0f0f0", "off-white"},
      {"#b3b3b3", "light gray"},
      {"#808080", "gray"},
      {"#2e2e2e", "charcoal"},
      {"#1a1a1a", "black"},
      {"#000000", "black"},
      // Reading the text.
      {"  ##abc \t", "light sky blue"},
      {"\xC2\xA0#aabbcc\xE3\x80\x80", "light sky blue"},
      {"112233", "deep sky blue"},
      {"#11223344", "deep sky blue"},
      {"#1122334", "deep sky blue"},
      {"+0f0f0", "vivid cyan"},
      {"#11223", std::nullopt},
      {"#abcd", std::nullopt},
      {"#ggg", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"0x1234", std::nullopt},
      {"+-1234", std::nullopt},
      {"++1234", std::nullopt},
      {"12 456", std::nullopt},
      {"-12345", std::nullopt},
      {"+ab", std::nullopt},
      {"#\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},
  };
  // The text is quoted in the message so trimmed spaces show up in a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(brand_style::color_name(c.text), c.words) << "colour \"" << c.text << '"';
  }
}

// Primary is said as "main color", secondary as "secondary color", accent as "accents", and
// background as a "... background" tail. A role whose value is not a readable colour text is
// skipped, and words already said are not repeated. Members are matched case-sensitively. A brand
// that is not an object, colors that is missing or not an object, or no readable role but the
// background gives nullopt.
TEST(BrandStyle, PalettePhrases) {
  struct Case {
    json brand;
    std::optional<std::string> phrase;
  } cases[] = {
      {json{{"colors",
             {{"primary", "#2563eb"},
              {"secondary", "#f97316"},
              {"accent", "#fde68a"},
              {"background", "#ffffff"}}}},
       "Color palette: vivid blue main color, vivid coral secondary color, light amber accents "
       "on a white background."},
      // Words already used are not said twice, the background included.
      {json{{"colors", {{"primary", "#2563eb"}, {"secondary", "#2564ea"}, {"background", "#2563eb"}}}},
       "Color palette: vivid blue main color."},
      {json{{"colors", {{"accent", "#7f3f00"}, {"background", "#0f172a"}}}},
       "Color palette: dark brown accents on a deep blue background."},
      {json{{"colors", {{"primary", "#1e40af"}, {"secondary", nullptr}, {"accent", "#fff"}}}},
       "Color palette: blue main color, white accents."},
      {json{{"colors", {{"primary", "#1e40af"}, {"secondary", 7}, {"accent", "nope"}}}},
       "Color palette: blue main color."},
      // An unreadable background adds no tail; other members and names in another case are
      // ignored.
      {json{{"colors", {{"Primary", "#fff"}, {"accent", "#000"}, {"background", "#12"}}},
            {"name", "x"}},
       "Color palette: black accents."},
      // No phrase.
      {json::array({json{{"colors", {{"primary", "#fff"}}}}}), std::nullopt},
      {json{{"name", "Acme"}}, std::nullopt},
      {json{{"colors", json::array({"#fff"})}}, std::nullopt},
      {json{{"colors", "#fff"}}, std::nullopt},
      {json{{"colors", json::object()}}, std::nullopt},
      {json{{"colors", {{"primary", "#12"}, {"secondary", 3}, {"background", "#fff"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // dump() in the message shows which brand failed.
    EXPECT_EQ(brand_style::brand_phrase(c.brand), c.phrase) << c.brand.dump();
  }
}
