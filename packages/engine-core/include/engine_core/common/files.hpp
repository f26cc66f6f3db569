#pragma once
// Small file helpers shared by every store.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::files {

// Whole file as text, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& p);

// The bytes of a regular file of at most `max_bytes`. A link, a FIFO, a device or a bigger
// file gives nothing; a FIFO is opened without waiting for a writer.
std::optional<std::string> read_regular(const std::filesystem::path& p, std::size_t max_bytes);

// Writes `content` to "<path>.tmp" (created with `mode` before anything is written),
// flushes it, then renames it over `path`. On failure the old file stays and the
// result is the operating system's error text.
std::optional<std::string> write_atomic(const std::filesystem::path& p, std::string_view content,
                                        unsigned mode = 0666);

// Creates a folder and its parents; nothing on success, else the error text.
std::optional<std::string> create_dirs(const std::filesystem::path& p);

// The same, with every folder it makes private (0700); folders already there are left as
// they are.
std::optional<std::string> create_private_dirs(const std::filesystem::path& p);

}  // namespace engine_core::files
