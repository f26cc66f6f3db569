/*
 * Turns hex colour strings into plain colour words and builds a one-sentence palette description
 * from a brand's JSON colours. A colour is parsed to 24-bit RGB, converted to lightness,
 * saturation and hue, and named as a grey, a brown shade, or a hue with an optional lightness or
 * saturation modifier. brand_phrase names the primary, secondary and accent roles in that order,
 * skips repeated names, and adds the background only when its name is new.
 */
#include <engine_core/studio/brand_style.hpp>

#include <engine_core/common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace engine_core::brand_style {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six bytes as one unsigned hexadecimal number; a leading "+" is taken as a sign. No
// "0x", no spaces: strtoul would take both.
std::optional<std::uint32_t> read_hex6(std::string_view s) {
  // The length is checked before the sign is dropped, so "+fffff" reads as 0xfffff.
  if (s.size() != 6) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::uint32_t n = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  return n;
}

// Leading '#'s are dropped. Three digits are doubled, so "f80" becomes "ff8800"; otherwise only
// the first six are read, so "ff0000zz" reads 0xff0000, while four or five characters fail.
std::optional<std::uint32_t> read_color(std::string_view text) {
  auto s = text::trim(text);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Only an all-ASCII text can read, and there bytes and characters agree.
  if (s.size() == 3) {
    std::string doubled{s[0], s[0], s[1], s[1], s[2], s[2]};
    return read_hex6(doubled);
  }
  return read_hex6(s.substr(0, 6));
}

// Thresholds on lightness from 0 to 1 are checked from the top, so 0.9 gives "off-white".
std::string_view grey(double l) {
  if (l > 0.96) return "white";
  if (l > 0.88) return "off-white";
  if (l > 0.7) return "light gray";
  if (l > 0.45) return "gray";
  if (l > 0.18) return "charcoal";
  return "black";
}

// Each entry is an exclusive upper bound in degrees, checked in order. Below 10 or from 352 up is
// red, 340 up to 352 falls through to "rose", and 200 gives "sky blue".
std::string_view hue_name(double h) {
  if (h < 10 || h >= 352) return "red";
  static constexpr std::array<std::pair<double, std::string_view>, 15> kHues{{
      {25, "coral"},
      {40, "orange"},
      {50, "amber"},
      {65, "yellow"},
      {85, "lime"},
      {150, "green"},
      {175, "teal"},
      {195, "cyan"},
      {215, "sky blue"},
      {240, "blue"},
      {260, "indigo"},
      {280, "violet"},
      {300, "purple"},
      {325, "magenta"},
      {340, "pink"},
  }};
  for (const auto& [below, name] : kHues) {
    if (h < below) return name;
  }
  return "rose";
}

// Lightness outranks saturation; the trailing space lets the result be joined directly to the hue
// name.
std::string_view modifier(double l, double s) {
  if (l < 0.22) return "deep ";
  if (l < 0.38) return "dark ";
  if (l > 0.85) return "pale ";
  if (l > 0.7) return "light ";
  if (s > 0.75) return "vivid ";
  if (s < 0.3) return "muted ";
  return "";
}

// Converts RGB to HSL. For 0x336699, r, g and b are 0.2, 0.4 and 0.6, giving l 0.4, s 0.5 and hue
// 210, which names "sky blue" with no modifier.
std::string words_for(std::uint32_t rgb) {
  const double r = static_cast<double>((rgb >> 16) & 0xff) / 255.0;
  const double g = static_cast<double>((rgb >> 8) & 0xff) / 255.0;
  const double b = static_cast<double>(rgb & 0xff) / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double l = (max + min) * 0.5;
  // Equal channels have no hue; this check also keeps d from being zero below.
  if (std::abs(max - min) < std::numeric_limits<double>::epsilon()) return std::string(grey(l));

  const double d = max - min;
  const double s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  // Weak saturation or extreme lightness is named as a grey instead.
  if (!(s >= 0.12 && l >= 0.05 && l <= 0.96)) return std::string(grey(l));

  double h;
  if (max == r) {  // first, so red wins a tie
    h = std::fmod((g - b) / d, 6.0);
    if (h < 0) h += 6;
  } else if (max == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }

  const double hue = h * 60;
  // Desaturated warm hues from 20 to 55 degrees read as browns rather than orange or amber.
  if ((s < 0.35 || (l > 0.75 && s < 0.55)) && hue >= 20 && hue < 55) {
    if (l > 0.7) return "warm beige";
    if (l > 0.4) return "tan";
    return "brown";
  }
  std::string_view name = hue_name(hue);
  if (name == "orange" && l < 0.3) name = "brown";
  std::string words(modifier(l, s));
  words += name;
  return words;
}

// A missing or non-string role gives nothing, as does an unreadable colour.
std::optional<std::string> role_words(const nlohmann::json& colors, const char* role) {
  auto it = colors.find(role);
  if (it == colors.end() || !it->is_string()) return std::nullopt;
  return color_name(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> color_name(std::string_view text) {
  auto rgb = read_color(text);
  if (!rgb) return std::nullopt;
  return words_for(*rgb);
}

std::optional<std::string> brand_phrase(const nlohmann::json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto colors = brand.find("colors");
  if (colors == brand.end() || !colors->is_object()) return std::nullopt;

  static constexpr std::array<std::pair<const char*, std::string_view>, 3> kRoles{{
      {"primary", "main color"},
      {"secondary", "secondary color"},
      {"accent", "accents"},
  }};
  std::vector<std::string> used;
  std::string parts;
  for (const auto& [role, label] : kRoles) {
    auto words = role_words(*colors, role);
    // A role whose colour name matches an earlier one is dropped, so "#f00" primary and "#ff0000"
    // secondary yield only "vivid red main color".
    if (!words || std::ranges::find(used, *words) != used.end()) continue;
    if (!parts.empty()) parts += ", ";
    parts += *words;
    parts += ' ';
    parts += label;
    used.push_back(std::move(*words));
  }
  if (used.empty()) return std::nullopt;

  std::string phrase = "Color palette: " + parts;
  auto background = role_words(*colors, "background");
  // The background is left out when its name equals one already used.
  if (background && std::ranges::find(used, *background) == used.end()) {
    phrase += " on a " + *background + " background";
  }
  phrase += '.';
  return phrase;
}

}  // namespace engine_core::brand_style
