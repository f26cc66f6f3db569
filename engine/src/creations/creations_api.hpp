#pragma once
// Creations: the apps' own projects (3D models, motion videos with their tracks,
// voice-overs, designs), each a JSON record of the app's design plus its files, kept under
// <data root>/studio/<collection>/ where the library finds them. Every app may save and
// read them; each save drops the library's item list and announces "library.changed".
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::creations_api {

inline constexpr std::size_t kRecordBodyLimit = 9u << 20;      // PUT /creations/{collection}/{id}
inline constexpr std::size_t kFileBodyLimit = 257u << 20;      // PUT /creations/{collection}/{id}/{file}
inline constexpr std::size_t kRecordLimit = 8u << 20;          // a record as stored (compact)
inline constexpr std::size_t kImageLimit = 64u << 20;          // preview.png, model.glb
inline constexpr std::size_t kVideoLimit = 256u << 20;         // video.mp4
inline constexpr std::size_t kAudioLimit = 40u << 20;          // music, voice, audio.mp3

// <data root>/studio/<name>; nothing is created.
std::filesystem::path studio_dir(std::string_view name);

// The collection ("models", "motion", "voices" or "designs", exactly) first: 404
// "Unknown collection."; then, when given, the id: 1 to 64 ASCII letters, digits or "-",
// else 400 "Invalid id.". Nothing when both hold.
std::optional<http::Response> check_collection(std::string_view collection,
                                               std::optional<std::string_view> id = std::nullopt);

// A regular file at `path` (a link to one counts).
bool regular_file(const std::filesystem::path& path);

// Creates the folders above `path`, writes `bytes` to "<path>.tmp" and renames it over
// `path`; the old file stays on failure. Nothing, or the system's error as
// "Permission denied (os error 13)". Blocking.
std::optional<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file written as its bytes arrive, the same way as write_atomic: through "<path>.tmp",
// renamed over `path` by finish(). Dropped unfinished, it removes its temporary file and
// the old file stays. Blocking calls; errors as write_atomic words them.
class PieceWrite {
 public:
  static std::expected<std::unique_ptr<PieceWrite>, std::string> open(std::filesystem::path path);
  ~PieceWrite();
  PieceWrite(const PieceWrite&) = delete;
  PieceWrite& operator=(const PieceWrite&) = delete;

  std::optional<std::string> append(std::string_view bytes);
  std::optional<std::string> finish();

 private:
  PieceWrite(std::filesystem::path path, std::filesystem::path tmp, int fd);
  std::filesystem::path path_, tmp_;
  int fd_;
  bool done_ = false;
};

// The audio type of a track from its first bytes (at least 12): "audio/mpeg" (an ID3 tag,
// or an MPEG frame sync whose layer bits are not 0), "audio/wav", "audio/ogg",
// "audio/flac" or "audio/mp4"; nothing otherwise.
std::optional<std::string_view> sniff_audio_mime(std::string_view bytes);

// Where a file of the file route is stored and its limit, decided from the first bytes
// (at least 13 when the body has them): the slot's stored extension, or the error answer.
struct Slot {
  std::string_view ext;
  std::size_t limit;
};
std::expected<Slot, http::Response> resolve_slot(std::string_view collection, std::string_view file,
                                                 std::string_view first_bytes);

// Enough of a body's start for every content test.
inline constexpr std::size_t kHeadBytes = 13;

boost::asio::awaitable<http::Response> put_creation(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_creation_file(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> list_creations(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_creation(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_creation_file(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::creations_api
