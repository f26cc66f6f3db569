// The memory export file: the current items as one JSON document, and its reader.
#include <engine_core/memory/memory.hpp>
#include <engine_core/memory/strict_read.hpp>

#include "unicode.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace engine_core::memory {

namespace strict = active_model::strict;

namespace {

// Converts the store's current items into one JSON document and reads such a document back under
// strict rules. Store::export_file selects the items not superseded, oldest first, and packs them
// into an ExportFile. export_json writes that file with its keys in a fixed order and null for
// every absent optional. read_export_file checks that the path exists, its size and its UTF-8
// before the strict reader parses it. The read_into overloads check each object's keys against a
// fixed key list, dispatch each key by its index, and then demand the required keys.
constexpr std::string_view kFormat = "zorvelle-memory";
// An 8 MiB cap, applied both to the size reported for a regular file and to the bounded read
// itself.
constexpr std::uintmax_t kMaxExportBytes = 8 * 1024 * 1024;
// read_kind casts the matched index straight to Kind::Value, so this order must match the enum:
// "user" yields 1.
constexpr std::array<std::string_view, 4> kKindNames = {"project", "user", "episode", "skill"};

// JSON null clears the optional. Any other node is read into a fresh T, and out is assigned only
// when that read succeeds.
template <class T>
strict::Status read_nullable(std::optional<T>& out, const strict::Node& n) {
  if (n.type == strict::Node::Type::null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = strict::read_into(value, n); !r) return r;
  out = value;
  return {};
}

}  // namespace

// Null clears the optional. A node typed sinteger fails as a bad value, and any other non-uinteger
// fails as a bad type. Values above 255 fail too, so 300 is refused and 7 is stored as 7.
strict::Status read_importance(std::optional<std::uint8_t>& out, const strict::Node& n) {
  if (n.type == strict::Node::Type::null) {
    out.reset();
    return {};
  }
  if (n.type == strict::Node::Type::sinteger) return strict::invalid_value(n, "u8");
  if (n.type != strict::Node::Type::uinteger) return strict::invalid_type(n, "u8");
  if (n.u > std::numeric_limits<std::uint8_t>::max()) return strict::invalid_value(n, "u8");
  out = static_cast<std::uint8_t>(n.u);
  return {};
}

strict::Status read_kind(Kind& out, const strict::Node& n) {
  std::size_t index = 0;
  // read_variant turns the string into its position in kKindNames, and that position becomes the
  // Kind.
  if (auto r = strict::read_variant(index, n, kKindNames, "variant identifier"); !r) return r;
  out = Kind(static_cast<Kind::Value>(index));
  return {};
}

// Key index 6 (updatedAt) is reached through default. Only content and type (indices 0 and 1) are
// required. The other five keys may be left out.
strict::Status read_into(ExportItem& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 7> kKeys = {"content",    "type",      "project",  "tags",
                                                            "importance", "createdAt", "updatedAt"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ExportItem");
  std::vector<bool> seen;
  auto walked = strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.content, v);
      case 1:
        return read_kind(out.kind, v);
      case 2:
        return read_nullable(out.project, v);
      case 3:
        return strict::read_into(out.tags, v);
      case 4:
        return read_importance(out.importance, v);
      case 5:
        return read_nullable(out.created_at, v);
      default:
        return read_nullable(out.updated_at, v);
    }
  });
  // A read error from walk is returned before the required-key check, so the first bad field is
  // the one reported.
  if (!walked) return walked;
  return strict::require(kKeys, seen, {0, 1});
}

// format, version and items (indices 0, 1 and 3) are required, and exportedAt may be left out.
strict::Status read_into(ExportFile& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 4> kKeys = {"format", "version", "exportedAt", "items"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ExportFile");
  std::vector<bool> seen;
  auto walked = strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.format, v);
      case 1:
        return strict::read_into(out.version, v);
      case 2:
        return strict::read_into(out.exported_at, v);
      default:
        return strict::read_into(out.items, v);
    }
  });
  if (!walked) return walked;
  return strict::require(kKeys, seen, {0, 1, 3});
}

// ordered_json keeps insertion order, so keys come out as written. Absent optionals become null,
// which read_nullable turns back into empty optionals.
std::string export_json(const ExportFile& file) {
  using nlohmann::ordered_json;
  auto or_null = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(); };
  ordered_json items = ordered_json::array();
  for (const auto& item : file.items) {
    ordered_json v;
    v["content"] = item.content;
    v["type"] = item.kind.word();
    v["project"] = or_null(item.project);
    v["tags"] = item.tags;
    v["importance"] = or_null(item.importance);
    v["createdAt"] = or_null(item.created_at);
    v["updatedAt"] = or_null(item.updated_at);
    items.push_back(std::move(v));
  }
  ordered_json doc;
  doc["format"] = file.format;
  doc["version"] = file.version;
  doc["exportedAt"] = file.exported_at;
  doc["items"] = std::move(items);
  // The output is compact. With error_handler_t::replace, invalid UTF-8 in any string is replaced
  // instead of making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Outcome<ExportFile> read_export_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // A failing status call and a missing path give the same message.
  if (ec || !fs::exists(st)) return std::unexpected(detail::invalid("This file does not exist."));
  const std::string too_big = "This file is too big to be a Zorvelle memory file.";
  // Only a regular file has a size worth checking up front. Other kinds of file go straight to the
  // bounded read.
  if (fs::is_regular_file(st))
    if (auto size = fs::file_size(path, ec); !ec && size > kMaxExportBytes)
      return std::unexpected(detail::invalid(too_big));
  // Only a regular file is read, and never past the limit: a FIFO or a device would block
  // the job or never end.
  auto text = files::read_bounded(path, kMaxExportBytes, true);
  // too_big from the bounded read covers sources the size check did not see, such as non-regular
  // files or a file that grew after being measured.
  if (!text && text.error().too_big) return std::unexpected(detail::invalid(too_big));
  if (!text) return std::unexpected(detail::invalid("Could not read the file: " + text.error().text));
  if (!detail::valid_utf8(*text))
    return std::unexpected(detail::invalid("Could not read the file: it is not UTF-8 text."));
  auto file = strict::read<ExportFile>(*text);
  // A parse failure and a wrong format tag are reported the same way.
  if (!file || file->format != kFormat)
    return std::unexpected(detail::invalid("This is not a Zorvelle memory file."));
  // Only versions 0 and 1 are accepted. Anything newer is refused with its own message.
  if (file->version > 1)
    return std::unexpected(
        detail::invalid("This memory file comes from a newer Zorvelle. Update Zorvelle and try again."));
  return std::move(*file);
}

// Holds mu_ for the query. Superseded items are left out, and the rest come oldest first.
Outcome<ExportFile> Store::export_file() {
  std::lock_guard guard(mu_);
  auto stmt = db_.prepare(
      fmt::format("SELECT {} FROM items WHERE superseded_by IS NULL ORDER BY created_at", kItemColumns));
  if (!stmt) return std::unexpected(storage_error(std::move(stmt.error())));
  auto items = detail::read_items(*stmt);
  if (!items) return std::unexpected(storage_error(std::move(items.error())));
  ExportFile file;
  file.exported_at = engine_core::now_ms();
  for (auto& item : *items)
    file.items.push_back({std::move(item.content), item.kind, std::move(item.project), std::move(item.tags),
                          item.importance,
                          static_cast<std::uint64_t>(std::max<std::int64_t>(item.created_at, 0)),
                          static_cast<std::uint64_t>(std::max<std::int64_t>(item.updated_at, 0))});
  return file;
}

}  // namespace engine_core::memory
