/*
 * Helpers for library items: kind names and id syntax, the JSON shape of items and links, MIME
 * types by file name, timestamp and data-URL parsing, and title clipping. kind_of splits an id
 * such as "video:a_1" at its first colon, checks the rest with valid_id_rest, and maps the prefix
 * through kKindNames. kind_name indexes that same table by the enumeration's value, so its order
 * must match Kind. parse_time reads fixed-position date fields with decimal and turns them into
 * Unix milliseconds through days_from_civil. mime_for gets the file name from last_component and
 * looks up its extension.
 */
#include <engine_core/common/text.hpp>
#include <engine_core/library/item.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace engine_core::library {

namespace {

constexpr std::array<std::string_view, 9> kKindNames = {"image",  "video", "brand",  "app",  "file",
                                                        "design", "model", "motion", "voice"};

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// ASCII digits only: a sign or a space is not part of a date field.
std::optional<std::int64_t> decimal(std::string_view s) {
  // An empty field fails. Callers pass at most four characters, so the value cannot overflow.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days from 1970-01-01 to a proleptic Gregorian date; fields out of range are taken as
// they are (month 13 counts on into the next year's arithmetic).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the computed year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example: (1970, 1, 1) gives era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string_view kind_name(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

bool valid_id_rest(std::string_view rest) {
  // The rest must be 1 to 80 ASCII letters, digits, '-' or '_'. A second colon cannot pass,
  // because ':' is not an id character.
  if (rest.empty() || rest.size() > 80) return false;
  for (char c : rest)
    if (!id_char(c)) return false;
  return true;
}

std::optional<Kind> kind_of(std::string_view id) {
  // The match is case-sensitive and needs a valid rest: "image:" and "Image:x" both give nothing.
  auto colon = id.find(':');
  if (colon == std::string_view::npos || !valid_id_rest(id.substr(colon + 1))) return std::nullopt;
  auto name = id.substr(0, colon);
  for (std::size_t k = 0; k < kKindNames.size(); ++k)
    if (kKindNames[k] == name) return static_cast<Kind>(k);
  return std::nullopt;
}

nlohmann::ordered_json link_json(const Link& link) {
  nlohmann::ordered_json j;
  j["app"] = link.app;
  j["label"] = link.label;
  // No target is written as null, so the key is always present.
  j["target"] = link.target ? nlohmann::ordered_json(*link.target) : nlohmann::ordered_json(nullptr);
  j["at"] = link.at;
  return j;
}

nlohmann::ordered_json item_json(const Item& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["kind"] = kind_name(item.kind);
  j["title"] = item.title;
  j["sourceApp"] = item.source_app;
  j["createdAt"] = item.created_at;
  // The stored path may hold bytes that are not UTF-8; the lossy form keeps the JSON serialisable.
  j["path"] = text::lossy_utf8(item.path);
  j["mime"] = item.mime ? nlohmann::ordered_json(*item.mime) : nlohmann::ordered_json(nullptr);
  j["size"] = item.size;
  j["hasPreview"] = item.has_preview;
  // Free-form values keep their own (byte-ordered) keys; only the item's fields are ordered.
  j["meta"] =
      nlohmann::ordered_json::parse(item.meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto links = nlohmann::ordered_json::array();
  for (const auto& link : item.links) links.push_back(link_json(link));
  j["links"] = std::move(links);
  return j;
}

std::optional<std::string_view> last_component(std::string_view path) {
  // Walks back past trailing slashes and "." parts: "/a/b/./" gives "b", while "/a/.." and "/"
  // give nothing, because ".." does not name a file by itself.
  while (!path.empty()) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> mime_for(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // A name whose only dot leads it (".png") has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Only the text after the last dot counts: "a.tar.PNG" gives "PNG".
  auto ext = name->substr(dot + 1);
  if (!text::valid_utf8(ext)) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"}, {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},        {"webm", "video/webm"}, {"glb", "model/gltf-binary"},
      {"pdf", "application/pdf"},  {"txt", "text/plain"},  {"md", "text/plain"},
      {"json", "application/json"}};
  // Only ASCII letters are folded, so "PNG" becomes "png" and maps to image/png.
  auto lower = text::ascii_lower(ext);
  for (const auto& [e, mime] : table)
    if (e == lower) return std::string(mime);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_time(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  auto year = decimal(s.substr(0, 4)), month = decimal(s.substr(5, 2)), day = decimal(s.substr(8, 2));
  auto hour = decimal(s.substr(11, 2)), minute = decimal(s.substr(14, 2)), second = decimal(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t millis = 0;
  // The first three fraction digits are kept, more are read and dropped, and fewer are padded:
  // ".5" gives 500 and ".123456" gives 123.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 3) {
        millis = millis * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    for (; kept < 3; ++kept) millis *= 10;
  }

  std::int64_t offset = 0;
  // An offset is read only when six characters remain (±hh:mm); "Z" or nothing at all is taken as
  // UTC. "+05:30" gives (5*60+30)*60 = 19800 seconds, which are subtracted to reach UTC.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && s.size() - pos >= 6) {
    auto zh = decimal(s.substr(pos + 1, 2)), zm = decimal(s.substr(pos + 4, 2));
    if (!zh || !zm) return std::nullopt;
    offset = (*zh * 60 + *zm) * 60;
    if (s[pos] == '-') offset = -offset;
  }

  const std::int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  const std::int64_t ms = secs * 1000 + millis;
  // The result is unsigned, so a time before the epoch is refused.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::optional<DataUrl> parse_data_url(std::string_view s) {
  constexpr std::string_view scheme = "data:", base64 = ";base64";
  if (!s.starts_with(scheme)) return std::nullopt;
  s.remove_prefix(scheme.size());
  auto comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto header = s.substr(0, comma);
  auto data = s.substr(comma + 1);
  DataUrl out;
  // The MIME type is the header up to its first ';' and may be empty.
  out.mime = std::string(header.substr(0, header.find(';')));
  // Only a header ending in ";base64" marks base64; any other data is taken byte for byte, with no
  // percent decoding.
  if (header.ends_with(base64)) {
    auto bytes = text::decode_base64(data);
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = std::string(data);
  }
  return out;
}

// n counts code points of the trimmed text. Text that fits comes back trimmed, and longer text is
// cut, trimmed again and given the mark: clip("abcdef", 3) gives "abc" plus the mark.
std::string clip(std::string_view s, std::size_t n) {
  s = text::trim(s);
  auto head = text::first_code_points(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(text::trim(head));
  out += "\xE2\x80\xA6";  // …
  return out;
}

}  // namespace engine_core::library
