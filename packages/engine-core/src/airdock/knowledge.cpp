/*
 * Stores a bot's knowledge documents in a knowledge folder under the given files directory, each
 * with an extracted text copy in a hidden .text subfolder, named after the document plus .txt. put
 * checks the name, sizes and text, then takes a per-folder lock and writes the text before the
 * document, each through a temporary file beside it. list rebuilds every entry from disk: size and
 * modification time from the document, character count from its text copy. remove deletes both
 * files under the same lock.
 */
#include <engine_core/airdock/knowledge.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::airdock::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDoc = "There is no such document.";

fs::path docs_dir(const fs::path& files_dir) { return files_dir / "knowledge"; }
fs::path texts_dir(const fs::path& files_dir) { return files_dir / "knowledge" / ".text"; }
fs::path text_path(const fs::path& files_dir, std::string_view name) {
  std::string file(name);
  file += ".txt";
  return texts_dir(files_dir) / file;
}

// "report.pdf" -> "report.tmp-upload", beside the target.
fs::path upload_tmp(const fs::path& target) {
  auto tmp = target;
  tmp.replace_extension(".tmp-upload");
  return tmp;
}

// Counts scalar values while checking UTF-8, fed piece by piece; a character may straddle
// two pieces.
class Utf8Counter {
 public:
  // need_ counts the continuation bytes still owed by the current character, and lo_/hi_ bound the
  // next one; all three survive between calls, so a character split across pieces is checked as if
  // whole. Each character is counted at its lead byte. Example: "é" is C3 A9; C3 counts 1 and sets
  // need_ to 1, then A9 lies in 80..BF and clears it.
  bool feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (need_ == 0) {
        // Texts are mostly ASCII: eight bytes at a time while no high bit is set.
        while (i + 8 <= n) {
          std::uint64_t word = 0;
          std::memcpy(&word, p + i, 8);
          // Any byte with its high bit set stops the fast path, and the code below handles it byte
          // by byte.
          if (word & 0x8080808080808080ULL) break;
          count_ += 8;
          i += 8;
        }
        if (i >= n) break;
        const unsigned char b = p[i++];
        if (b < 0x80) {
          ++count_;
          continue;
        }
        // C0 and C1 could only start overlong two-byte forms, and F5 and above would go past
        // U+10FFFF, so these leads are refused along with stray continuation bytes 80..BF.
        if (b < 0xC2 || b > 0xF4) return false;
        ++count_;
        lo_ = 0x80;
        hi_ = 0xBF;
        if (b < 0xE0) {
          need_ = 1;
        } else if (b < 0xF0) {
          need_ = 2;
          if (b == 0xE0) lo_ = 0xA0;  // no overlong form
          if (b == 0xED) hi_ = 0x9F;  // no surrogate
        } else {
          need_ = 3;
          if (b == 0xF0) lo_ = 0x90;
          if (b == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
        }
      } else {
        const unsigned char b = p[i++];
        if (b < lo_ || b > hi_) return false;
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
      }
    }
    return true;
  }
  // The count, when the text did not end inside a character.
  std::optional<std::uint64_t> total() const {
    if (need_ != 0) return std::nullopt;
    return count_;
  }

 private:
  std::uint64_t count_ = 0;
  unsigned need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Scalar values of a UTF-8 file, read in pieces; nothing for a file that is not regular, cannot
// be read or is not UTF-8.
std::optional<std::uint64_t> count_chars(const fs::path& p) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device; fstat then refuses anything that
  // is not a regular file.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Reads in pieces of 128 KiB. A read interrupted by a signal is retried, while a failed read or
  // an invalid byte gives nothing.
  std::vector<unsigned char> chunk(1 << 17);
  Utf8Counter counter;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!counter.feed(chunk.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return counter.total();
}

std::uint64_t mtime_ms(const struct stat& st) {
  // Times before the epoch count as 0. Example: 12 s and 345 678 901 ns give 12 345 ms.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// One lock per folder for changes; entries go when nobody holds them.
std::shared_ptr<std::mutex> folder_lock(const fs::path& files_dir) {
  // Maps an absolute normalized path (or the given path normalized, if absolute fails) to a weak
  // pointer, so the table never owns a mutex. Expired entries are swept on every call, and a live
  // one is shared by all callers that hold it.
  static std::mutex table_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::error_code ec;
  auto key = fs::absolute(files_dir, ec).lexically_normal().string();
  if (ec) key = files_dir.lexically_normal().string();
  std::lock_guard lock(table_mu);
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = table[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

std::expected<KnowledgeDoc, std::string> put_locked(const fs::path& files_dir, std::string_view name,
                                                    std::string_view bytes, std::string_view text) {
  auto docs = list(files_dir);
  const auto same =
      std::find_if(docs.begin(), docs.end(), [&](const KnowledgeDoc& d) { return d.name == name; });
  // Replacing a document of the same name needs no free slot, and its old size is left out of the
  // total. Example: with 30 and 40 bytes stored, replacing the 40 with 50 gives 80.
  if (same == docs.end() && docs.size() >= kMaxDocs)
    return std::unexpected(fmt::format("A bot can have at most {} documents.", kMaxDocs));
  std::uint64_t total = bytes.size();
  for (auto it = docs.begin(); it != docs.end(); ++it)
    if (it != same) total += it->size;
  if (total > kMaxTotalBytes) return std::unexpected("A bot's documents can take at most 100 MB together.");

  if (auto err = files::create_dirs(texts_dir(files_dir))) return std::unexpected("Could not save: " + *err);
  const auto text_file = text_path(files_dir, name);
  // Text is written before the document; list takes the character count from this copy.
  if (auto err = files::write_atomic_via(text_file, upload_tmp(text_file), text))
    return std::unexpected("Could not save: " + *err);
  const auto doc_file = docs_dir(files_dir) / std::string(name);
  if (auto err = files::write_atomic_via(doc_file, upload_tmp(doc_file), bytes))
    return std::unexpected("Could not save: " + *err);

  // Reads the entry back through list, so the returned size, time and count are what a later list
  // reports.
  for (auto& doc : list(files_dir))
    if (doc.name == name) return std::move(doc);
  return std::unexpected("Could not save.");
}

}  // namespace

nlohmann::json KnowledgeDoc::to_value() const {
  return {{"addedAt", added_at}, {"chars", chars}, {"name", name}, {"size", size}};
}

bool valid_name(std::string_view name) {
  if (name.empty() || !text::valid_utf8(name)) return false;
  // Example: "Notes.MD" passes, while "report", ".env.txt" and "a.pdf " fail.
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  const auto chars = text::code_points(name);
  if (chars.size() > kMaxNameChars) return false;
  for (char32_t c : chars) {
    // Refuses C0 and C1 controls and DEL, then the listed ASCII characters.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) return false;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the text after the last dot counts, compared case-insensitively: "a.b.PDF" is a pdf.
  const auto ext = text::ascii_lower(name.substr(dot + 1));
  return ext == "pdf" || ext == "txt" || ext == "md" || ext == "markdown" || ext == "csv";
}

std::vector<KnowledgeDoc> list(const fs::path& files_dir) {
  std::vector<std::pair<std::string, KnowledgeDoc>> found;  // (lower-cased name, doc)
  const auto dir = docs_dir(files_dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  while (dirent* entry = ::readdir(d)) {
    const std::string raw = entry->d_name;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a symlink fails the regular-file test, and the .text subfolder
    // fails it too.
    if (::fstatat(::dirfd(d), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A name that is not UTF-8 is made lossy and must then still pass valid_name, but its text
    // copy is looked up by the raw name.
    std::string name = text::valid_utf8(raw) ? raw : text::lossy_utf8(raw);
    if (!valid_name(name)) continue;
    KnowledgeDoc doc;
    doc.size = static_cast<std::uint64_t>(st.st_size);
    doc.added_at = mtime_ms(st);
    doc.chars = count_chars(dir / ".text" / (raw + ".txt")).value_or(0);
    doc.name = std::move(name);
    found.emplace_back(text::lower(doc.name), std::move(doc));
  }
  ::closedir(d);
  // Ordered by lower-cased name; the sort is stable, so names that are equal once lowered keep
  // their directory order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KnowledgeDoc> docs;
  docs.reserve(found.size());
  for (auto& [key, doc] : found) docs.push_back(std::move(doc));
  return docs;
}

std::expected<KnowledgeDoc, std::string> put(const fs::path& files_dir, std::string_view name,
                                             std::string_view bytes, std::string_view text) {
  if (!valid_name(name))
    return std::unexpected("Use a PDF, text, Markdown or CSV file with a plain file name.");
  if (bytes.size() > kMaxDocBytes) return std::unexpected("A document can be at most 20 MB.");
  if (text.size() > kMaxTextBytes)
    return std::unexpected("This document has more than 5 MB of text. Split it into smaller files.");
  if (text::trim(text).empty())
    return std::unexpected(
        "No text could be read from this document. A scanned PDF needs text recognition first.");
  auto held = folder_lock(files_dir);
  std::lock_guard lock(*held);
  return put_locked(files_dir, name, bytes, text);
}

std::expected<void, std::string> remove(const fs::path& files_dir, std::string_view name) {
  if (!valid_name(name)) return std::unexpected(kNoDoc);
  auto held = folder_lock(files_dir);
  std::lock_guard lock(*held);
  const auto doc_file = docs_dir(files_dir) / std::string(name);
  struct stat st {};
  if (::stat(doc_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kNoDoc);
  ::unlink(text_path(files_dir, name).c_str());
  if (::unlink(doc_file.c_str()) != 0)
    return std::unexpected("Could not delete: " + files::os_error_text(errno));
  return {};
}

}  // namespace engine_core::airdock::knowledge
