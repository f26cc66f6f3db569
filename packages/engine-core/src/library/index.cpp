// The index file: lenient about what is missing, strict about what is there.
#include <engine_core/common/files.hpp>
#include <engine_core/library/library.hpp>
#include <http/json.hpp>

#include <cstdint>
#include <utility>

namespace engine_core::library {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// A missing key reads as null; present keys must have the right type.
const json* field(const json& obj, const char* key) {
  // The pointer points into obj and is valid only while obj lives unchanged; it is null when the
  // key is absent.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key and a present value that is not a string (null included) both fail.
bool read_text(const json& obj, const char* key, std::string& out) {
  auto v = field(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Only unsigned integers and a zero read: 5 gives 5, while -3, 1.0 and "5" all fail.
bool read_u64(const json& obj, const char* key, std::uint64_t& out) {
  auto v = field(obj, key);
  if (!v) return false;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return true;
  }
  // "-0" is still zero.
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

// Missing or null is none; a string is the value; anything else does not read.
bool read_optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto v = field(obj, key);
  // An absent or null value leaves out as it was, which in the records below is the empty default.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Every field but previewPath and meta is required. One bad field rejects the record, and through
// parse_index the whole file.
std::optional<Registered> read_registered(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Registered r;
  if (!read_text(j, "id", r.id) || !read_text(j, "title", r.title) || !read_text(j, "path", r.path) ||
      !read_text(j, "sourceApp", r.source_app) || !read_u64(j, "createdAt", r.created_at) ||
      !read_optional_text(j, "previewPath", r.preview_path))
    return std::nullopt;
  // meta is taken as any JSON value, unchecked; when absent it keeps the record's default.
  if (auto meta = field(j, "meta")) r.meta = *meta;
  return r;
}

std::optional<Link> read_link(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Link l;
  if (!read_text(j, "app", l.app) || !read_text(j, "label", l.label) ||
      !read_optional_text(j, "target", l.target) || !read_u64(j, "at", l.at))
    return std::nullopt;
  return l;
}

// Gives null for no value, so the key is always written.
ordered optional_text(const std::optional<std::string>& s) { return s ? ordered(*s) : ordered(nullptr); }

}  // namespace

// The result may be any JSON value, not only an object: only a read failure or a parse failure
// gives nothing.
std::optional<json> read_json(const fs::path& p) {
  // Links are followed: a record may be linked in from elsewhere (the scan keeps the engine's
  // own places out by identity).
  auto text = files::read_bounded(p, kMaxRecordBytes, true);
  if (!text) return std::nullopt;
  auto j = http::parse_json(*text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<IndexFile> parse_index(std::string_view text) {
  // A key given twice keeps its last value, as the parser does.
  auto doc = http::parse_json(text);
  // Both top-level keys may be absent, but each one that is present must have the right shape.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  IndexFile index;
  if (auto regs = field(doc, "registered")) {
    if (!regs->is_array()) return std::nullopt;
    for (const auto& r : *regs) {
      auto reg = read_registered(r);
      // A single bad entry fails the whole index; Library::at then sets the file aside instead of
      // serving part of it.
      if (!reg) return std::nullopt;
      index.registered.push_back(std::move(*reg));
    }
  }
  if (auto links = field(doc, "links")) {
    if (!links->is_object()) return std::nullopt;
    for (const auto& [id, list] : links->items()) {
      if (!list.is_array()) return std::nullopt;
      // The id gets an entry even when its list is empty, so an empty array is kept on the next
      // write.
      auto& out = index.links[id];
      for (const auto& l : list) {
        auto link = read_link(l);
        if (!link) return std::nullopt;
        out.push_back(std::move(*link));
      }
    }
  }
  return index;
}

std::string index_text(const IndexFile& index) {
  ordered doc;
  auto regs = ordered::array();
  for (const auto& r : index.registered) {
    ordered j;
    j["id"] = r.id;
    j["title"] = r.title;
    j["path"] = r.path;
    j["sourceApp"] = r.source_app;
    j["createdAt"] = r.created_at;
    j["previewPath"] = optional_text(r.preview_path);
    // meta passes through text to become an ordered value; bytes that are not valid UTF-8 are
    // replaced instead of throwing.
    j["meta"] = ordered::parse(r.meta.dump(-1, ' ', false, json::error_handler_t::replace));
    regs.push_back(std::move(j));
  }
  doc["registered"] = std::move(regs);
  auto links = ordered::object();
  for (const auto& [id, list] : index.links) {  // std::map: ids in byte order
    auto arr = ordered::array();
    for (const auto& l : list) arr.push_back(link_json(l));
    links[id] = std::move(arr);
  }
  doc["links"] = std::move(links);
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> write_index(const fs::path& root, const IndexFile& index) {
  auto dir = root / "library";
  auto failed = files::create_dirs(dir);
  // The write is tried only once the folder exists; either failure gets the same prefix.
  if (!failed) failed = files::write_atomic(dir / "index.json", index_text(index));
  if (failed) return "Could not save the library index: " + *failed;
  return std::nullopt;
}

}  // namespace engine_core::library
