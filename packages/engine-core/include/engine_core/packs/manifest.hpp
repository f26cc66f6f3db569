#pragma once
// The built-in pack manifest: every item the engine can install, its folder, hardware
// needs, licence and files. Compiled into the program; never loaded at run time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::packs {

struct PackFile {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> extract;
  std::optional<std::string> subdir;
  std::optional<std::uint32_t> strip;
};

struct Variant {
  std::optional<std::string> label;
  std::vector<PackFile> files;
  std::optional<double> min_vram_gb;
  std::optional<PackFile> cuda_fallback;
};

struct Requires {
  double min_vram_gb = 0;
  double good_vram_gb = 0;
  double min_ram_gb = 0;
};

struct License {
  std::string name;
  std::string url;
  std::string text;
};

struct LegacyManifest {
  std::uint32_t format = 0;
  bool with_variant = false;
};

struct Item {
  std::string id;
  std::string kind;  // "runtime", "pack", "addon" or "tool"
  std::string name;
  std::string summary;
  std::string version;
  std::string dir;
  std::optional<std::string> model;
  std::vector<std::string> depends_on;
  std::optional<LegacyManifest> legacy_manifest;
  std::optional<Requires> requirements;  // "requires"
  std::vector<PackFile> files;
  std::map<std::string, Variant> variants;  // by id, in byte order
  std::optional<License> license;
};

struct Manifest {
  std::uint32_t format = 0;
  std::vector<Item> items;

  // The built-in manifest, parsed. A build whose manifest does not parse cannot start:
  // throws std::runtime_error("packs/manifest.json is valid").
  static Manifest embedded();
  // The first item whose id equals `id` byte for byte.
  const Item* item(std::string_view id) const;
};

// Strict reading: a member twice, a missing one or a wrong type fails with the reader's words.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The text compiled into the program, or the test seam's file in its place.
std::string manifest_text();
// Test seam: a manifest file read in place of the built-in text (nothing: the built-in).
void set_manifest_file(std::optional<std::filesystem::path> file);

}  // namespace engine_core::packs
