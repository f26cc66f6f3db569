#pragma once
// The library's item model: kinds, item ids, links, previews, and the small text helpers
// the scan reads records with.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine_core::library {

enum class Kind : std::uint8_t { image, video, brand, app, file, design, model, motion, voice };

// The lower-case name: "image", "video", ...
std::string_view kind_name(Kind kind);

// The kind of an item id "<kind>:<rest>", the rest 1 to 80 of [A-Za-z0-9_-]; nothing for
// anything else (an unknown or capitalised kind, an empty rest, a second colon).
std::optional<Kind> kind_of(std::string_view id);

// Whether `rest` may follow "<kind>:" in an item id.
bool valid_id_rest(std::string_view rest);

// One link on an item: what another app did with it.
struct Link {
  std::string app;
  std::string label;
  std::optional<std::string> target;
  std::uint64_t at = 0;

  bool operator==(const Link&) const = default;
};

// Paths are kept as the system's bytes in plain strings: a list of 100,000 items holds two
// of them per item, and a std::filesystem::path also keeps a list of its components.
struct PreviewFile {
  std::string path;
  std::string mime;
};

// Picture bytes held in memory; shared, since every copy of the item points at the same ones.
struct PreviewBytes {
  std::shared_ptr<const std::string> bytes;
  std::string mime;
};

using Preview = std::variant<std::monostate, PreviewFile, PreviewBytes>;

struct Item {
  std::string id;
  Kind kind = Kind::file;
  std::string title;
  std::string source_app;
  std::uint64_t created_at = 0;
  std::string path;  // the file, or an app's folder
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  bool has_preview = false;
  nlohmann::json meta;
  std::vector<Link> links;
  Preview preview;
};

nlohmann::ordered_json link_json(const Link& link);

// Every field but the preview, in declared order; the path as text, ill-formed bytes as U+FFFD.
nlohmann::ordered_json item_json(const Item& item);

// The MIME type of a path's extension (ASCII case folded), or nothing for one outside the table.
std::optional<std::string> mime_for(std::string_view path);

// The last plain component of a path ("/a/b/" gives "b"); nothing for "/", ".." or "".
std::optional<std::string_view> last_component(std::string_view path);

// Unix milliseconds of "YYYY-MM-DD[T ]HH:MM:SS[.fff][±HH:MM]"; nothing for other text or a
// time before 1970.
std::optional<std::uint64_t> parse_time(std::string_view text);

struct DataUrl {
  std::string bytes;
  std::string mime;
};

// "data:<mime>[;...][;base64],<data>"; Base64 data must be canonical.
std::optional<DataUrl> parse_data_url(std::string_view text);

// Trimmed; past `n` code points cut to `n`, trimmed at the end and closed with "…".
std::string clip(std::string_view text, std::size_t n);

}  // namespace engine_core::library
