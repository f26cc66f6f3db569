#pragma once
// A bot's documents: `knowledge/<name>` in the bot's files folder holds the bytes as uploaded,
// `knowledge/.text/<name>.txt` the text the uploading app read out of them. The folder
// listing is the list of documents; there is no index.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::airdock::knowledge {

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDocBytes = 20'971'520;
inline constexpr std::size_t kMaxTextBytes = 5'242'880;
inline constexpr std::size_t kMaxDocs = 50;
inline constexpr std::uint64_t kMaxTotalBytes = 104'857'600;

struct KnowledgeDoc {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chars = 0;     // scalar values of its text; 0 when unreadable or not UTF-8
  std::uint64_t added_at = 0;  // the document file's modification time, Unix ms

  // {"addedAt", "chars", "name", "size"}
  nlohmann::json to_value() const;
  bool operator==(const KnowledgeDoc&) const = default;
};

// 1 to 120 characters, no leading ".", no trailing space or ".", no control character nor
// any of `"*/:<>?\|`, and an extension pdf, txt, md, markdown or csv in any ASCII case.
bool valid_name(std::string_view name);

// Every regular file (links skipped) with a valid name, ordered by its lower-cased name;
// never fails.
std::vector<KnowledgeDoc> list(const std::filesystem::path& files_dir);

// Checks everything before the first write; the text is stored before the document. Changes
// to one folder take turns, so two uploads never both pass the limits or share a
// temporary file.
std::expected<KnowledgeDoc, std::string> put(const std::filesystem::path& files_dir, std::string_view name,
                                             std::string_view bytes, std::string_view text);

// Removes the document and its text; "There is no such document." for a bad name or a path
// that is not a regular file (a link to one counts).
std::expected<void, std::string> remove(const std::filesystem::path& files_dir, std::string_view name);

}  // namespace engine_core::airdock::knowledge
