/*
 * Reads the pack manifest JSON into Manifest, Item, Variant, PackFile, Requires, License and
 * LegacyManifest records through the strict reader. Each read_into checks that the node is an
 * object, walks its members against a fixed list of known keys, and hands each one to the matching
 * field reader. It then checks the required keys and writes out only when all of that passes, so a
 * failed read leaves out untouched. parse_manifest reads text, Manifest::embedded reads
 * manifest_text() and throws when it is invalid, and Manifest::item looks items up by id.
 */
#include <engine_core/packs/manifest.hpp>

#include <engine_core/model_choice/strict_json.hpp>

#include <stdexcept>

namespace engine_core::packs {

namespace strict = active_model::strict;
using strict::Node;
using strict::read_into;
using strict::Status;

// Read by the strict record reader (found by argument lookup from its templates).
Status read_into(PackFile& out, const Node& n);
Status read_into(Variant& out, const Node& n);
Status read_into(Requires& out, const Node& n);
Status read_into(License& out, const Node& n);
Status read_into(LegacyManifest& out, const Node& n);
Status read_into(Item& out, const Node& n);
Status read_into(Manifest& out, const Node& n);

namespace {

// Variants by id; an id given twice makes the object invalid like any other member.
Status read_variants(std::map<std::string, Variant>& out, const Node& n) {
  // The member at position m has its key in keys[m] and its value in items[m].
  if (n.type != Node::Type::object) return strict::invalid_type(n, "a map");
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    Variant v;
    if (auto r = read_into(v, n.items[m]); !r) return r;
    // emplace keeps the first entry and reports a repeat, which becomes a duplicate error.
    if (!out.emplace(n.keys[m], std::move(v)).second) return strict::duplicate(n.keys[m]);
  }
  return {};
}

}  // namespace

Status read_into(PackFile& out, const Node& n) {
  // Positions in this list are the case numbers below; name, url, bytes and sha256 (positions 0 to
  // 3) are required.
  static constexpr std::string_view known[] = {"name",    "url",    "bytes", "sha256",
                                               "extract", "subdir", "strip"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct PackFile");
  PackFile f;
  std::vector<bool> seen;
  // walk records in seen which known keys appeared, and require then checks against it.
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return read_into(f.name, v);
      case 1:
        return read_into(f.url, v);
      case 2:
        return read_into(f.bytes, v);
      case 3:
        return read_into(f.sha256, v);
      case 4:
        return read_into(f.extract, v);
      case 5:
        return read_into(f.subdir, v);
      default:
        return read_into(f.strip, v);
    }
  });
  if (!r) return r;
  // extract, subdir and strip may be left out and keep their defaults.
  if (auto q = strict::require(known, seen, {0, 1, 2, 3}); !q) return q;
  out = std::move(f);
  return {};
}

Status read_into(Variant& out, const Node& n) {
  // No member of a variant is required.
  static constexpr std::string_view known[] = {"label", "files", "minVramGb", "cudaFallback"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct Variant");
  Variant v;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    switch (k) {
      case 0:
        return read_into(v.label, x);
      case 1:
        return read_into(v.files, x);
      case 2:
        return read_into(v.min_vram_gb, x);
      default:
        return read_into(v.cuda_fallback, x);
    }
  });
  if (!r) return r;
  out = std::move(v);
  return {};
}

Status read_into(Requires& out, const Node& n) {
  // All three limits are required.
  static constexpr std::string_view known[] = {"minVramGb", "goodVramGb", "minRamGb"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct Requires");
  Requires q;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    switch (k) {
      case 0:
        return read_into(q.min_vram_gb, x);
      case 1:
        return read_into(q.good_vram_gb, x);
      default:
        return read_into(q.min_ram_gb, x);
    }
  });
  if (!r) return r;
  if (auto m = strict::require(known, seen, {0, 1, 2}); !m) return m;
  out = q;
  return {};
}

Status read_into(License& out, const Node& n) {
  // All three license fields are required.
  static constexpr std::string_view known[] = {"name", "url", "text"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct License");
  License l;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    switch (k) {
      case 0:
        return read_into(l.name, x);
      case 1:
        return read_into(l.url, x);
      default:
        return read_into(l.text, x);
    }
  });
  if (!r) return r;
  if (auto m = strict::require(known, seen, {0, 1, 2}); !m) return m;
  out = std::move(l);
  return {};
}

Status read_into(LegacyManifest& out, const Node& n) {
  // Only format is required; withVariant may be absent.
  static constexpr std::string_view known[] = {"format", "withVariant"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct LegacyManifest");
  LegacyManifest l;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    if (k == 0) return read_into(l.format, x);
    return read_into(l.with_variant, x);
  });
  if (!r) return r;
  if (auto m = strict::require(known, seen, {0}); !m) return m;
  out = l;
  return {};
}

Status read_into(Item& out, const Node& n) {
  // The first six keys, id through dir, are required; the rest are optional.
  static constexpr std::string_view known[] = {"id",    "kind",     "name",      "summary",        "version",
                                               "dir",   "model",    "dependsOn", "legacyManifest", "requires",
                                               "files", "variants", "license"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct Item");
  Item it;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    switch (k) {
      case 0:
        return read_into(it.id, x);
      case 1:
        return read_into(it.kind, x);
      case 2:
        return read_into(it.name, x);
      case 3:
        return read_into(it.summary, x);
      case 4:
        return read_into(it.version, x);
      case 5:
        return read_into(it.dir, x);
      case 6:
        return read_into(it.model, x);
      case 7:
        return read_into(it.depends_on, x);
      case 8:
        return read_into(it.legacy_manifest, x);
      case 9:
        return read_into(it.requirements, x);
      case 10:
        return read_into(it.files, x);
      case 11:
        // Variants go through read_variants so repeated ids are rejected.
        return read_variants(it.variants, x);
      default:
        return read_into(it.license, x);
    }
  });
  if (!r) return r;
  if (auto m = strict::require(known, seen, {0, 1, 2, 3, 4, 5}); !m) return m;
  out = std::move(it);
  return {};
}

Status read_into(Manifest& out, const Node& n) {
  // Both format and items are required.
  static constexpr std::string_view known[] = {"format", "items"};
  if (n.type != Node::Type::object) return strict::invalid_type(n, "struct Manifest");
  Manifest m;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& x) -> Status {
    if (k == 0) return read_into(m.format, x);
    return read_into(m.items, x);
  });
  if (!r) return r;
  if (auto q = strict::require(known, seen, {0, 1}); !q) return q;
  out = std::move(m);
  return {};
}

// Reads the whole text as a Manifest and fails with a message on the first error.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  return strict::read<Manifest>(text);
}

// Throws std::runtime_error when the text does not read, including the empty text manifest_text
// returns for an unreadable replacement file.
Manifest Manifest::embedded() {
  auto parsed = parse_manifest(manifest_text());
  if (!parsed) throw std::runtime_error("packs/manifest.json is valid");
  return std::move(*parsed);
}

// Linear search returning the first item with the id, or nullptr; the pointer stays valid only
// while items is unchanged.
const Item* Manifest::item(std::string_view id) const {
  for (const auto& it : items)
    if (it.id == id) return &it;
  return nullptr;
}

}  // namespace engine_core::packs
