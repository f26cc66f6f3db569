#pragma once
// A file on disk as an answer's body: sent with its length declared and read piece by
// piece on the blocking pool, so an answer holds one piece in memory however big the file.
#include <http/message.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace http {

// Bytes read from the file per piece.
inline constexpr std::size_t kFilePiece = 256 * 1024;

// 200 with the bytes of the regular file at `path` (links followed) and `content_type` as
// Content-Type, left out when empty. The length is the file's size when it is opened: a
// file that shrinks afterwards cuts the answer short, one that grows is sent as it was.
// Blocking (it opens the file and reads the first piece): call it on the blocking pool.
// Failure: the system's words, or "not a regular file" for a folder, a FIFO or a device.
std::expected<Response, std::string> file_response(const std::filesystem::path& path,
                                                   std::string content_type = {});

// The same for a file already open: takes `fd` over (it is closed with the answer, or at once on
// failure) and sends the file from its start. What is sent is the file that was opened, whatever
// its path has become since.
std::expected<Response, std::string> file_response(int fd, std::string content_type = {});

}  // namespace http
