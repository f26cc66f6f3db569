// The JSON of imports: the preview answer, and the strict readers of the preview and import
// bodies.
#include <engine_core/memory/import.hpp>
#include <engine_core/memory/strict_read.hpp>

#include <nlohmann/json.hpp>

#include <array>

namespace engine_core::memory {

namespace strict = active_model::strict;

namespace {

// Reads each key of `keys` from the object `n` into the string at the same index of `into`, so
// keys[k] fills *into[k]. strict::walk marks in `seen` the keys it met. An error from the walk or
// from a string read returns first; otherwise the first key left unseen, in array order, is
// reported as missing.
template <std::size_t N>
strict::Status read_strings(const strict::Node& n, const std::array<std::string_view, N>& keys,
                            const std::array<std::string*, N>& into) {
  std::vector<bool> seen;
  auto walked = strict::walk(
      n, keys, seen, [&](std::size_t k, const strict::Node& v) { return strict::read_into(*into[k], v); });
  if (!walked) return walked;
  for (std::size_t k = 0; k < N; ++k)
    if (!seen[k]) return strict::missing(keys[k]);
  return {};
}

}  // namespace

// Reads a PreviewRequest tagged by its "source" field. The walk looks only at that key and picks a
// variant by its index in kSources; only then is the same object read again for that variant's own
// fields. For example {"source": "folder", "path": "/p"} gives index 1 and a Folder whose path is
// "/p".
strict::Status read_into(PreviewRequest& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 1> kTag = {"source"};
  static constexpr std::array<std::string_view, 3> kSources = {"paste", "folder", "file"};
  if (!n.is_object()) return strict::invalid_type(n, "internally tagged enum PreviewRequest");
  std::vector<bool> seen;
  std::size_t index = 0;
  auto tagged = strict::walk(n, kTag, seen, [&](std::size_t, const strict::Node& v) {
    return strict::read_variant(index, v, kSources, "variant identifier");
  });
  if (!tagged) return tagged;
  // A body without "source" fails here, before any variant field is looked at.
  if (!seen[0]) return strict::missing("source");
  switch (index) {
    case 0: {
      PreviewRequest::Paste paste;
      // Both strings are required. When both are absent, "assistant" is the one reported, because
      // it comes first.
      if (auto r = read_strings<2>(n, {"assistant", "text"}, {&paste.assistant, &paste.text}); !r) return r;
      out.source = std::move(paste);
      return {};
    }
    case 1: {
      PreviewRequest::Folder folder;
      if (auto r = read_strings<1>(n, {"path"}, {&folder.path}); !r) return r;
      out.source = std::move(folder);
      return {};
    }
    // Index 2, "file", lands here.
    default: {
      PreviewRequest::File file;
      if (auto r = read_strings<1>(n, {"path"}, {&file.path}); !r) return r;
      out.source = std::move(file);
      return {};
    }
  }
}

// Reads the three keys of an ImportRequest into `out`. Unlike the Candidate reader below, no
// required-key check follows the walk; the walk's status is returned as it is.
strict::Status read_into(ImportRequest& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 3> kKeys = {"source", "label", "items"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ImportRequest");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.source, v);
      case 1:
        return strict::read_into(out.label, v);
      default:
        return strict::read_into(out.items, v);
    }
  });
}

// Builds the preview answer. ordered_json keeps keys in the order they are set, so each object is
// written in the order of the assignments below. Members with underscores are written in camel
// case, e.g. project_name as "projectName".
std::string preview_json(const ImportPreview& preview) {
  using nlohmann::ordered_json;
  // An empty optional becomes JSON null and a set one its value, so optional fields are always
  // written, never left out.
  auto or_null = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(); };
  ordered_json items = ordered_json::array();
  for (const auto& c : preview.items) {
    ordered_json v;
    v["content"] = c.content;
    v["type"] = c.kind.word();
    v["project"] = or_null(c.project);
    v["projectName"] = or_null(c.project_name);
    v["tags"] = c.tags;
    v["file"] = or_null(c.file);
    v["importance"] = or_null(c.importance);
    v["createdAt"] = or_null(c.created_at);
    v["status"] = c.status;
    v["similarTo"] = or_null(c.similar_to);
    v["checked"] = c.checked;
    items.push_back(std::move(v));
  }
  // One entry per rule file read, with the number of items found in it.
  ordered_json files = ordered_json::array();
  for (const auto& f : preview.files) {
    ordered_json v;
    v["path"] = f.path;
    v["tool"] = f.tool;
    v["items"] = f.items;
    files.push_back(std::move(v));
  }
  ordered_json doc;
  doc["source"] = preview.source;
  doc["label"] = preview.label;
  doc["items"] = std::move(items);
  doc["leftOut"] = preview.left_out;
  doc["files"] = std::move(files);
  doc["project"] = or_null(preview.project);
  // Compact output with no indentation and no escaping of non-ASCII. Invalid UTF-8 in any string
  // is replaced with U+FFFD instead of making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine_core::memory

namespace engine_core::memory::import {

// Reads one candidate back under the same eleven key names that preview_json writes. "type" and
// "importance" go through read_kind and read_importance rather than the generic strict readers.
strict::Status read_into(Candidate& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "content",    "type",      "project", "projectName", "tags",   "file",
      "importance", "createdAt", "status",  "similarTo",   "checked"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Candidate");
  std::vector<bool> seen;
  auto walked = strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.content, v);
      case 1:
        return read_kind(out.kind, v);
      case 2:
        return strict::read_into(out.project, v);
      case 3:
        return strict::read_into(out.project_name, v);
      case 4:
        return strict::read_into(out.tags, v);
      case 5:
        return strict::read_into(out.file, v);
      case 6:
        return read_importance(out.importance, v);
      case 7:
        return strict::read_into(out.created_at, v);
      case 8:
        return strict::read_into(out.status, v);
      case 9:
        return strict::read_into(out.similar_to, v);
      default:
        return strict::read_into(out.checked, v);
    }
  });
  if (!walked) return walked;
  // Of the eleven keys, only "content" and "type" (indexes 0 and 1) are required.
  return strict::require(kKeys, seen, {0, 1});
}

}  // namespace engine_core::memory::import
