/*
 * Finds an installed application and reports its folder, version and executable. For most names,
 * each search root is tried in order for a "<name>.app" bundle, and the first one whose Info.plist
 * names an executable that exists as a regular file wins. plist_value pulls the executable name
 * and the short version string out of that plist. One display name is handled apart: its tool is
 * looked for under the engine home's cli/bin, and its version comes from running the tool with
 * --version. The two-argument form uses default_search_roots.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/host/install.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/text.hpp>

#include <io/process.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace engine_core::install {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file counts; a missing or unreadable path gives
// false.
bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// USERPROFILE is tried before HOME; with neither set, the current folder "." is used.
fs::path home_folder() {
  const char* base = std::getenv("USERPROFILE");
  if (!base) base = std::getenv("HOME");
  return fs::path(base ? base : ".");
}

}  // namespace

std::vector<fs::path> default_search_roots() { return {"/Applications", home_folder() / "Applications"}; }

// This is a plain text search, not an XML parse: it takes the trimmed text of the first <string>
// element after the key, so "<key>K</key><string> 2.1 </string>" gives "2.1".
std::optional<std::string> plist_value(std::string_view plist, std::string_view key) {
  std::string needle = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = plist.find("<string>", at);
  if (open == std::string_view::npos) return std::nullopt;
  // Skips past the eight characters of "<string>" to the value's first byte.
  open += 8;
  auto close = plist.find("</string>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(plist.substr(open, close - open)));
}

std::optional<InstalledApp> installed_app(std::string_view display_name, std::string_view tool_name) {
  return installed_app(display_name, tool_name, default_search_roots());
}

std::optional<InstalledApp> installed_app(std::string_view display_name, std::string_view tool_name,
                                          const std::vector<fs::path>& roots) {
  if (display_name == "Zorvelle CLI") {
    auto folder = paths::home() / "cli" / "bin";
    auto tool = folder / fs::path(std::string(tool_name));
    if (!regular_file(tool)) return std::nullopt;
    auto r = io::run_capture({tool.string(), "--version"});
    if (!r) return std::nullopt;
    auto version = std::string(text::trim(text::lossy_utf8(r->out)));
    auto first = version.find_first_not_of('v');  // "v1.2.0" and "vv1" alike
    // Output made only of 'v' characters leaves an empty version string rather than no version.
    version = first == std::string::npos ? std::string() : version.substr(first);
    return InstalledApp{folder, version, tool};
  }
  for (const auto& root : roots) {
    auto bundle = root / (std::string(display_name) + ".app");
    auto plist = files::read_bounded(bundle / "Contents" / "Info.plist", 1u << 20, true);
    // A plist that is missing, over 1 MiB or not valid UTF-8 only skips this root.
    if (!plist || !text::valid_utf8(*plist)) continue;
    auto exe_name = plist_value(*plist, "CFBundleExecutable");
    if (!exe_name) continue;
    auto exe = bundle / "Contents" / "MacOS" / *exe_name;
    if (!regular_file(exe)) continue;
    // A missing CFBundleShortVersionString leaves the version empty but still reports the app.
    return InstalledApp{bundle, plist_value(*plist, "CFBundleShortVersionString"), exe};
  }
  return std::nullopt;
}

}  // namespace engine_core::install
