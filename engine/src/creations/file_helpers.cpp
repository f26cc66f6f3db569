/*
 * Holds the creation routes' shared file helpers: the collection and id check, the studio folder,
 * whole and piece-by-piece writes, and the content tests that decide where an uploaded file goes
 * and how large it may be. PieceWrite::open creates the parent folders and opens "<path>.tmp";
 * append adds bytes to it; finish syncs, closes and renames it over the path. The destructor
 * closes any open descriptor and removes the temporary file unless finish succeeded. resolve_slot
 * runs the magic-byte tests and sniff_audio_mime on the body's first bytes.
 */
#include "creations/creations_api.hpp"

#include "host/errors.hpp"

#include <engine_core/common/fd.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/studio/studio.hpp>
#include <platform/file_write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace zorvelle_engine::creations_api {

namespace fs = std::filesystem;
namespace files = engine_core::files;

namespace {

constexpr std::array<std::string_view, 4> kCollections = {"models", "motion", "voices", "designs"};

fs::path tmp_for(const fs::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  return tmp;
}

// False when the bytes end before the magic would, so a short head never matches: at("ab", 1,
// "bc") needs at least 3 bytes.
bool at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

bool is_png(std::string_view b) { return at(b, 0, "\x89PNG"); }
bool is_glb(std::string_view b) { return at(b, 0, "glTF"); }
// Needs 13 bytes, one more than the "ftyp" test at offset 4 reads; this matches kHeadBytes.
bool is_mp4(std::string_view b) { return b.size() >= 13 && at(b, 4, "ftyp"); }

http::Response invalid_file(std::string_view message) { return api::api_error_str(400, "invalid_file", message); }

}  // namespace

// stat follows links, so a link to a regular file counts and a dangling link does not.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path studio_dir(std::string_view name) { return engine_core::paths::home() / "studio" / std::string(name); }

std::optional<http::Response> check_collection(std::string_view collection, std::optional<std::string_view> id) {
  if (std::ranges::find(kCollections, collection) == kCollections.end())
    return api::api_error_str(404, "not_found", "Unknown collection.");
  if (id && !engine_core::studio::plain_id(*id)) return api::api_error_str(400, "invalid_id", "Invalid id.");
  return std::nullopt;
}

std::optional<std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  return files::save_whole(path, tmp_for(path), bytes);
}

std::expected<std::unique_ptr<PieceWrite>, std::string> PieceWrite::open(fs::path path) {
  if (auto failed = files::create_parent_dirs(path)) return std::unexpected(std::move(*failed));
  auto tmp = tmp_for(path);
  // The temporary file is readable and writable by its owner only; a failure comes back as a
  // negative error number, turned into text below.
  int fd = platform::file_write::open_fresh(tmp, 0600);
  if (fd < 0) return std::unexpected(files::os_error_text(-fd));
  return std::unique_ptr<PieceWrite>(new PieceWrite(std::move(path), std::move(tmp), fd));
}

PieceWrite::PieceWrite(fs::path path, fs::path tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}

// After a successful finish, fd_ is -1 and done_ is true, so nothing is closed twice and the
// renamed file stays; otherwise the old file at path_ is untouched.
PieceWrite::~PieceWrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(tmp_.c_str());
}

std::optional<std::string> PieceWrite::append(std::string_view bytes) {
  if (int e = files::write_all(fd_, bytes.data(), bytes.size())) return files::os_error_text(e);
  return std::nullopt;
}

std::optional<std::string> PieceWrite::finish() {
  // The first error wins. close runs even when fsync failed, and exchange leaves fd_ at -1. The
  // rename happens only when both succeeded, so a failed write never replaces the old file.
  int e = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp_.c_str(), path_.c_str()) != 0) e = errno;
  if (e != 0) return files::os_error_text(e);
  done_ = true;
  return std::nullopt;
}

std::optional<std::string_view> sniff_audio_mime(std::string_view b) {
  if (b.size() < 12) return std::nullopt;
  const auto first = static_cast<unsigned char>(b[0]), second = static_cast<unsigned char>(b[1]);
  // An MPEG frame sync with layer bits 00 (reserved) is no MPEG audio.
  if (at(b, 0, "ID3") || (first == 0xFF && second >= 0xE0 && (second & 0x06) != 0)) return "audio/mpeg";
  if (at(b, 0, "RIFF") && at(b, 8, "WAVE")) return "audio/wav";
  if (at(b, 0, "OggS")) return "audio/ogg";
  if (at(b, 0, "fLaC")) return "audio/flac";
  // Any ISO media file with "ftyp" at offset 4 is reported as MP4 audio, which covers M4A.
  if (at(b, 4, "ftyp")) return "audio/mp4";
  return std::nullopt;
}

std::expected<Slot, http::Response> resolve_slot(std::string_view collection, std::string_view file,
                                                 std::string_view b) {
  using Refused = std::unexpected<http::Response>;
  constexpr std::string_view kNotMedia = "The file is not a valid PNG, GLB or MP4.";
  // preview.png is accepted in every collection, but only as a PNG.
  if (file == "preview.png") {
    if (is_png(b)) return Slot{"png", kImageLimit};
    return Refused(invalid_file(kNotMedia));
  }
  // A model.glb that is not GLB falls through and is refused at the end.
  if (collection == "models" && file == "model.glb" && is_glb(b)) return Slot{"glb", kImageLimit};
  if (collection == "motion") {
    if (file == "video.mp4" && is_mp4(b)) return Slot{"mp4", kVideoLimit};
    if (file == "music" || file == "voice") {
      // The stored extension is the file name itself, giving "<id>.music" or "<id>.voice".
      if (sniff_audio_mime(b)) return Slot{file == "music" ? "music" : "voice", kAudioLimit};
      return Refused(invalid_file("Use an MP3, WAV, OGG, FLAC or M4A file."));
    }
  }
  if (collection == "voices" && file == "audio.mp3") {
    // Only a sniff of MPEG audio passes: a WAV named audio.mp3 is refused.
    if (sniff_audio_mime(b) == "audio/mpeg") return Slot{"mp3", kAudioLimit};
    return Refused(invalid_file("The file is not an MP3."));
  }
  // model.glb or video.mp4 with the wrong content or in the wrong collection gets 400; any other
  // name gets 404.
  if (file == "model.glb" || file == "video.mp4") return Refused(invalid_file(kNotMedia));
  return Refused(api::api_error_str(404, "not_found", "Unknown file."));
}

}  // namespace zorvelle_engine::creations_api
