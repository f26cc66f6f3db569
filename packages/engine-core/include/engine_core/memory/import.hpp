#pragma once
// Importing memory: candidates found in a pasted answer, in the rule files of AI coding tools
// or in a memory export file, the preview that shows them, and import batches that can be
// undone.
#include <engine_core/memory/memory.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace engine_core::memory::import {

inline constexpr std::size_t kMaxCandidates = 300;
inline constexpr std::size_t kMaxCandidateChars = 500;
inline constexpr std::size_t kMinCandidateChars = 8;
inline constexpr std::size_t kMaxRuleFiles = 40;
inline constexpr std::size_t kMaxRuleFileBytes = 262'144;

// One piece of text found in a source, before any checking.
struct RawCandidate {
  std::string text;
  std::vector<std::string> tags;
  std::optional<std::string> project_name;
  std::optional<std::string> file;  // a rule file's path relative to the folder
  Kind kind = Kind::user;
};

// What the preview offers and the import takes back.
struct Candidate {
  std::string content;
  Kind kind = Kind::user;
  std::optional<std::string> project;
  std::optional<std::string> project_name;
  std::vector<std::string> tags;
  std::optional<std::string> file;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  std::vector<std::string> status;  // "duplicate" or "similar", "secretRemoved", "shortened", "instruction"
  std::optional<std::string> similar_to;
  bool checked = false;
};

struct Candidates {
  std::vector<Candidate> items;
  std::uint64_t left_out = 0;  // distinct, usable pieces past the cap
};

// The checks common to every source, one piece at a time. One object spans a whole source:
// a piece whose text it already took (letter case aside) is dropped, and past the cap new
// pieces are only counted.
class CandidateChecks {
 public:
  explicit CandidateChecks(Store& store) : store_(store) {}

  // The piece's candidate, added to the list; null when the piece was dropped or left out.
  // `project` is a project key; user pieces never get one.
  Outcome<Candidate*> add(const RawCandidate& piece, const std::optional<std::string>& project);
  Candidates take() { return std::move(out_); }

 private:
  Store& store_;
  std::set<std::tuple<std::optional<std::string>, int, std::string>> keys_;
  Candidates out_;
};

Outcome<Candidates> build_candidates(Store& store, const std::vector<RawCandidate>& pieces,
                                     const std::optional<std::string>& project);

// Terms in both lists over the longer list (at least 1).
double similar_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct Shortened {
  std::string text;
  bool cut = false;
};
// At most 500 characters: cut after the last sentence end when it starts at byte 166 or
// later, else at the last space with "…" added.
Shortened shorten(std::string_view text);

// Lower-case letters and digits of any script, other runs as one "-", at most 32 characters.
std::string heading_tag(std::string_view text);
bool is_heading(std::string_view line);
// Without surrounding white space and emphasis marks.
std::string clean_line(std::string_view text);

// Whether the text reads like an order to an agent or fetches and runs code; a search that
// runs past its limits says yes.
bool looks_like_instruction(std::string_view text);

struct RuleFile {
  std::string tool;
  std::string path;  // relative to the project folder, "/" between components
  std::string text;
};

// The rule files of a project folder in table order, at most 40; empty when the folder
// cannot be resolved.
std::vector<RuleFile> find_rule_files(const std::filesystem::path& folder);
// A regular file of at most 262,144 bytes that lies inside the resolved folder, as UTF-8.
std::optional<std::string> read_rule_file(const std::filesystem::path& resolved_folder,
                                          const std::filesystem::path& file);
// One piece per paragraph or list item, kind project, tagged with the tool and the heading.
std::vector<RawCandidate> extract_rule_file(const RuleFile& file);

}  // namespace engine_core::memory::import

namespace engine_core::memory {

struct PreviewRequest {
  struct Paste {
    std::string assistant;
    std::string text;
  };
  struct Folder {
    std::string path;
  };
  struct File {
    std::string path;
  };
  std::variant<Paste, Folder, File> source;
};

struct RuleFileSummary {
  std::string path;
  std::string tool;
  std::uint64_t items = 0;
};

struct ImportPreview {
  std::string source;
  std::string label;
  std::vector<import::Candidate> items;
  std::uint64_t left_out = 0;
  std::vector<RuleFileSummary> files;
  std::optional<std::string> project;
};

// Compact JSON, keys in the answer's order.
std::string preview_json(const ImportPreview& preview);

struct ImportRequest {
  std::string source;
  std::string label;
  std::vector<import::Candidate> items;
};

struct ImportResult {
  std::string import_id;
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> projects;
};

struct ImportBatch {
  std::string id;
  std::string source;
  std::string label;
  std::int64_t created_at = 0;
  std::int64_t added = 0;
  std::int64_t present = 0;  // items of the batch still stored, superseded ones included
};

struct UndoResult {
  std::uint64_t removed = 0;
  std::vector<std::string> projects;
};

}  // namespace engine_core::memory
