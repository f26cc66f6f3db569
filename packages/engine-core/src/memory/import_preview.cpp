// The import preview: what a pasted answer, a project's rule files or a memory export file
// would bring in. It reads files and the database and writes nothing.
#include <engine_core/memory/import.hpp>

#include "import_text.hpp"
#include "unicode.hpp"

#include <engine_core/common/text.hpp>

#include <array>

namespace engine_core::memory {

namespace {

namespace fs = std::filesystem;
using import::CandidateChecks;
using import::RawCandidate;

// 262,144 is 256 × 1024, the "256 KB" of the error message. The limit counts bytes of the pasted
// text, not characters.
constexpr std::size_t kMaxPasteBytes = 262'144;

// `name` is matched against the request's assistant, `source` becomes the preview's source, and
// `label` is the text shown to the user.
struct Assistant {
  std::string_view name;
  std::string_view source;
  std::string_view label;
};
// preview_paste falls back to the last entry for any name not listed.
constexpr std::array<Assistant, 4> kAssistants = {{
    {"chatgpt", "chatgpt", "ChatGPT"},
    {"claude", "claude", "Claude"},
    {"gemini", "gemini", "Gemini"},
    {"other", "other", "another assistant"},
}};

// Only an ASCII first letter is raised. "another assistant" becomes "Another assistant", and a
// label starting with any other character comes back unchanged.
std::string capitalized(std::string_view label) {
  std::string out(label);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The last component of a path, or the path as given when it has none ("/", "..").
std::string label_of(const std::string& path) {
  // Traces: "/home/me/notes/" loses its trailing slash and gives "notes". "a/." drops the "." and
  // gives "a". "/" keeps its one slash, so its last part is empty and "/" itself is returned. ".."
  // is returned as given.
  std::string_view rest = path;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  for (;;) {
    auto slash = rest.rfind('/');
    auto last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);  // "a/." names "a"
      continue;
    }
    if (last.empty() || last == "." || last == "..") return engine_core::text::lossy_utf8(path);
    return engine_core::text::lossy_utf8(last);
  }
}

// One pasted line becomes one candidate, a user item unless a keyword says otherwise. A line
// without the "<keyword> [name]: <text>" shape keeps its whole cleaned text.
RawCandidate paste_piece(std::string_view line) {
  auto cleaned = import::clean_line(import::without_bullet(line));
  RawCandidate piece;
  piece.kind = Kind::user;
  auto keyword = import::keyword_line(cleaned);
  if (!keyword) {
    piece.text = std::move(cleaned);
    return piece;
  }
  const auto& word = keyword->keyword;
  // A project keyword keeps only the body. Its name, when present, is both the project name and
  // the first tag.
  if (word == "project" || word == "proje") {
    piece.text = import::clean_line(keyword->body);
    piece.kind = Kind::project;
    piece.project_name = keyword->name;
    if (keyword->name) piece.tags.push_back(*keyword->name);
  } else if (keyword->name) {
    piece.text = std::move(cleaned);
  } else {
    // An unnamed keyword drops to its body. Only the skill words change the kind; any other
    // keyword stays a user item.
    piece.text = import::clean_line(keyword->body);
    if (word == "skill" || word == "skills" || word == "beceri") piece.kind = Kind::skill;
  }
  return piece;
}

Outcome<ImportPreview> preview_paste(Store& store, const PreviewRequest::Paste& paste) {
  // Starts at the last entry, "other". The loop does not stop at a match, so a later match would
  // win.
  const auto* assistant = &kAssistants.back();
  for (const auto& a : kAssistants)
    if (a.name == paste.assistant) assistant = &a;
  // The emptiness check runs first, so text of only white space gets this message whatever its
  // length.
  if (engine_core::text::trim(paste.text).empty())
    return std::unexpected(detail::invalid("Paste the answer first."));
  if (paste.text.size() > kMaxPasteBytes)
    return std::unexpected(detail::invalid("The text is too long. Paste at most 256 KB at a time."));
  std::vector<RawCandidate> pieces;
  bool code = false;
  // A fence line flips `code`. The fences themselves, every line between them, blank lines and
  // headings are all skipped. An unclosed fence drops every line after it.
  for (auto line : import::split_lines(paste.text)) {
    auto t = engine_core::text::trim(line);
    if (import::is_fence(t)) {
      code = !code;
      continue;
    }
    if (t.empty() || code || import::is_heading(t)) continue;
    pieces.push_back(paste_piece(t));
  }
  // No project key is passed for pasted text.
  auto built = import::build_candidates(store, pieces, std::nullopt);
  if (!built) return std::unexpected(std::move(built.error()));
  ImportPreview out;
  out.source = assistant->source;
  out.label = capitalized(assistant->label);
  out.items = std::move(built->items);
  out.left_out = built->left_out;
  return out;
}

Outcome<ImportPreview> preview_folder(Store& store, const PreviewRequest::Folder& folder) {
  std::error_code ec;
  // `ec` is set when the status cannot be read at all. That case gets the same message as a
  // missing folder.
  if (!fs::is_directory(fs::status(folder.path, ec)) || ec)
    return std::unexpected(detail::invalid("This folder does not exist."));
  auto key = project_key(folder.path);
  // The folder can exist yet have no key, as with a relative path, because project_key accepts
  // only rooted paths.
  if (!key) return std::unexpected(detail::invalid("Choose a folder with a full path."));
  ImportPreview out;
  std::vector<RawCandidate> pieces;
  for (const auto& file : import::find_rule_files(folder.path)) {
    auto found = import::extract_rule_file(file);
    // The count is what the file yielded before build_candidates filters, so it can exceed the
    // items the preview keeps from that file.
    out.files.push_back({file.path, file.tool, found.size()});
    std::move(found.begin(), found.end(), std::back_inserter(pieces));
  }
  auto built = import::build_candidates(store, pieces, key);
  if (!built) return std::unexpected(std::move(built.error()));
  out.source = "folder";
  out.label = label_of(folder.path);
  out.items = std::move(built->items);
  out.left_out = built->left_out;
  // Of the three sources, only the folder preview sets a project key.
  out.project = std::move(key);
  return out;
}

Outcome<ImportPreview> preview_file(Store& store, const PreviewRequest::File& file) {
  auto read = read_export_file(file.path);
  if (!read) return std::unexpected(std::move(read.error()));
  // The batch keys and the cap span the whole file.
  CandidateChecks checks(store);
  for (const auto& item : read->items) {
    // Each export item becomes a raw candidate with its content, tags and kind. The two nullopt
    // fields stay unset.
    RawCandidate piece{item.content, item.tags, std::nullopt, std::nullopt, item.kind};
    std::optional<std::string> key;
    // An item whose project gives no key, such as a relative path, is checked with no project.
    if (item.project) key = project_key(*item.project);
    auto added = checks.add(piece, key);
    if (!added) return std::unexpected(std::move(added.error()));
    // A set result is the accepted candidate, and it gets the export's importance and creation
    // time. Rejected items get nothing.
    if (*added) {
      (*added)->importance = item.importance;
      (*added)->created_at = item.created_at;
    }
  }
  auto built = checks.take();
  ImportPreview out;
  out.source = "zorvelle-file";
  out.label = label_of(file.path);
  out.items = std::move(built.items);
  out.left_out = built.left_out;
  return out;
}

}  // namespace

// Dispatches on the alternative held in request.source. The final branch takes File, the third
// alternative.
Outcome<ImportPreview> Store::import_preview(const PreviewRequest& request) {
  return std::visit(
      [&](const auto& source) -> Outcome<ImportPreview> {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, PreviewRequest::Paste>)
          return preview_paste(*this, source);
        else if constexpr (std::is_same_v<T, PreviewRequest::Folder>)
          return preview_folder(*this, source);
        else
          return preview_file(*this, source);
      },
      request.source);
}

}  // namespace engine_core::memory
