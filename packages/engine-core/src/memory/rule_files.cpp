// The rule files AI coding tools keep in a project folder, read safely and cut into pieces.
#include <engine_core/memory/import.hpp>

#include "import_text.hpp"
#include "unicode.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace engine_core::memory::import {

namespace {

namespace fs = std::filesystem;

// One place a tool keeps rules: a single file, or, when folder is true, a folder whose direct
// children count if their lower-cased names end with one of suffixes. Unused suffix slots are
// empty and never match.
struct Entry {
  std::string_view tool;
  std::string_view path;
  bool folder;
  std::array<std::string_view, 2> suffixes;  // of a folder's children
};

// find_rule_files tries these in this order, so earlier entries win once the file cap is reached.
// ".clinerules" is listed twice so the same path can be taken either as a file or as a folder,
// whichever symlink_status finds.
constexpr std::array<Entry, 11> kEntries = {{
    {"claude-code", "CLAUDE.md", false, {}},
    {"claude-code", ".claude/CLAUDE.md", false, {}},
    {"cursor", ".cursorrules", false, {}},
    {"cursor", ".cursor/rules", true, {".mdc", ".md"}},
    {"copilot", ".github/copilot-instructions.md", false, {}},
    {"copilot", ".github/instructions", true, {".instructions.md"}},
    {"windsurf", ".windsurfrules", false, {}},
    {"windsurf", ".windsurf/rules", true, {".md"}},
    {"gemini-cli", "GEMINI.md", false, {}},
    {"cline", ".clinerules", false, {}},
    {"cline", ".clinerules", true, {".md"}},
}};

bool matches_suffix(const Entry& entry, const std::string& name) {
  // A name that is not UTF-8 counts as empty, and no suffix is empty.
  if (!memory::detail::valid_utf8(name)) return false;
  // Full Unicode lower-casing, so a child named "RULES.MDC" matches ".mdc".
  auto lowered = memory::detail::lower(name);
  return std::any_of(entry.suffixes.begin(), entry.suffixes.end(),
                     [&](std::string_view s) { return !s.empty() && lowered.ends_with(s); });
}

// Direct children by name in byte order; entries that cannot be read are left out.
std::vector<std::string> children(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms end the listing at the first failure instead of throwing; a folder that
  // cannot be opened gives an empty list.
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    names.push_back(it->path().filename().native());
    it.increment(ec);
  }
  // Sorting makes the result independent of the file system's listing order, so the cap in
  // find_rule_files always keeps the same files.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares path components, not characters, and needs file to have at least one more component
// than folder. Example: folder /p with file /p/a is inside, /p itself is not, and /pa/b is not.
bool inside(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin(), p = file.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == file.end() || *f != *p) return false;
  return p != file.end();
}

// Collects consecutive prose lines in pending and turns them into one piece on flush, tagged with
// the tool and the current heading tag. file is a reference, so an Extraction must not outlive the
// RuleFile it reads.
struct Extraction {
  const RuleFile& file;
  std::vector<std::string> pending;
  std::optional<std::string> heading;
  std::vector<RawCandidate> pieces;

  // Joins the pending lines with single spaces, so "Use tabs" and "for indent" become "Use tabs
  // for indent". It does nothing when nothing is pending, so repeated flushes at blank lines add
  // no empty pieces.
  void flush() {
    if (pending.empty()) return;
    std::string joined;
    for (const auto& line : pending) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    pending.clear();
    RawCandidate piece;
    piece.text = clean_line(joined);
    piece.tags.push_back(file.tool);
    if (heading) piece.tags.push_back(*heading);
    piece.file = file.path;
    piece.kind = Kind::project;
    pieces.push_back(std::move(piece));
  }
};

}  // namespace

// Refuses, with nullopt, anything that is not a regular file by symlink_status, anything larger
// than the cap, anything whose real path leaves resolved_folder, and text that is not UTF-8.
// resolved_folder must already be canonical, because inside compares components literally.
std::optional<std::string> read_rule_file(const fs::path& resolved_folder, const fs::path& file) {
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxRuleFileBytes) return std::nullopt;
  auto real = fs::canonical(file, ec);
  if (ec || !inside(resolved_folder, real)) return std::nullopt;
  // Read with the cap again, so a file that grew after the size check is still read only up to the
  // cap.
  auto text = files::read_bounded(file, kMaxRuleFileBytes, false);
  if (!text || !memory::detail::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Lists at most kMaxRuleFiles files, each with its tool and its path relative to the folder. A
// folder that cannot be made canonical gives an empty list.
std::vector<RuleFile> find_rule_files(const fs::path& folder) {
  std::vector<RuleFile> found;
  std::error_code ec;
  const auto resolved = fs::canonical(folder, ec);
  if (ec) return found;
  // A path already taken is not read again.
  std::set<fs::path> taken;
  auto take = [&](const Entry& entry, const fs::path& path, std::string relative) {
    if (!taken.insert(path).second) return;
    if (auto text = read_rule_file(resolved, path))
      found.push_back({std::string(entry.tool), std::move(relative), std::move(*text)});
  };
  for (const auto& entry : kEntries) {
    const auto path = resolved / entry.path;
    auto st = fs::symlink_status(path, ec);
    // Symlinked rule files and rule folders are passed over here. A folder's children are checked
    // one by one in read_rule_file.
    if (ec || fs::is_symlink(st)) continue;
    if (!entry.folder) {
      if (fs::is_regular_file(st)) take(entry, path, std::string(entry.path));
    } else if (fs::is_directory(st)) {
      // Later children could only be cut away, so reading stops at the cap.
      for (const auto& name : children(path)) {
        if (found.size() >= kMaxRuleFiles) break;
        if (matches_suffix(entry, name))
          take(entry, path / name, std::string(entry.path) + "/" + engine_core::text::lossy_utf8(name));
      }
    }
    if (found.size() >= kMaxRuleFiles) {
      found.resize(kMaxRuleFiles);
      break;
    }
  }
  return found;
}

std::vector<RawCandidate> extract_rule_file(const RuleFile& file) {
  Extraction x{file, {}, {}, {}};
  auto lines = split_lines(file.text);
  std::size_t i = 0;
  // Front matter is skipped. Example: lines "---", "globs: *.ts", "---", "Use X" leave i at 3, on
  // "Use X". With no closing line, i ends at lines.size() + 1 and the loop below does not run.
  if (!lines.empty() && engine_core::text::trim(lines[0]) == "---") {
    for (i = 1; i < lines.size() && engine_core::text::trim(lines[i]) != "---"; ++i) {
    }
    ++i;  // the closing line; without one nothing is left
  }
  bool code = false;
  for (; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto t = engine_core::text::trim(line);
    // Each fence flips code on or off. A fence that is never closed drops the rest of the file.
    if (is_fence(t)) {
      x.flush();
      code = !code;
      continue;
    }
    if (code) continue;
    // Blank lines, rules, table rows and lines starting an HTML comment end a paragraph and are
    // dropped themselves.
    if (t.empty() || t == "---" || t.starts_with('|') || t.starts_with("<!--")) {
      x.flush();
      continue;
    }
    if (is_heading(t)) {
      x.flush();
      auto tag = heading_tag(t);
      // An empty heading tag clears the heading, so the pieces that follow carry only the tool
      // tag.
      x.heading = tag.empty() ? std::nullopt : std::optional(std::move(tag));
      continue;
    }
    // The untrimmed line is tested so the indentation check below can see leading spaces or a tab.
    if (starts_with_bullet(line)) {
      x.flush();
      auto s = without_bullet(t);
      // An indented bullet extends the newest piece after its trailing ':' and '.' are removed.
      // Example: "Tests:" followed by "  - run fast" gives "Tests run fast".
      if ((line.starts_with("  ") || line.starts_with('\t')) && !x.pieces.empty()) {
        auto& last = x.pieces.back().text;
        while (last.ends_with(':') || last.ends_with('.')) last.pop_back();
        last.append(" ").append(engine_core::text::trim(s));
      } else {
        // A top-level bullet becomes a piece of its own at once, so the next prose line does not
        // join it.
        x.pending.emplace_back(s);
        x.flush();
      }
      continue;
    }
    x.pending.emplace_back(t);
  }
  // Keeps a paragraph that runs to the end of the text.
  x.flush();
  return std::move(x.pieces);
}

}  // namespace engine_core::memory::import
