#pragma once
// The studio's results on disk: images and videos under dated folders with a record
// beside each, 3D model versions under their project with the project's record, each
// media file labelled as made by a generative model. Plain blocking calls; their
// failures are one sentence for the user.
#include <platform/clock.hpp>

#include <io/process.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::studio {

template <class T>
using Result = std::expected<T, std::string>;

// 1 to 64 ASCII letters, digits or "-": the ids of creations, 3D projects and their
// versions, brands and brand assets, which become file names as they are.
bool plain_id(std::string_view id);

struct Stamp {
  std::string stamp;  // 2026-12-10T08:05:09.042Z, UTC, milliseconds truncated
  std::string date;   // its first ten characters: the folder of the day
};

// The wall clock's time as a stamp; before 1970 reads as the epoch.
Stamp now_stamp(const platform::Clock& clock = *platform::system_clock());

// What the cloud job hands to every save.
struct ResultDetails {
  std::optional<double> credits;  // for the whole job
  std::optional<std::uint32_t> width, height;
  std::optional<std::uint32_t> seconds;
  std::string prompt;
  std::string model;  // display name, also the label's AI system
  std::string model_id;
  std::vector<std::string> refs;  // the images the job was given
  std::optional<std::string> message;
  std::optional<std::string> source_image_id;
  std::optional<std::string> brand_id;
  std::string app;
  std::uint64_t count = 0;  // results the job returned
  std::uint64_t gen_ms = 0;
};

// The keys an image and a video record share.
nlohmann::json result_record(std::string_view id, std::string_view stamp, const ResultDetails& details);

// The id of the saved image (`images/<date>/<id>.png` and `.json` under the data root).
Result<std::string> save_cloud_image(std::string_view bytes, const ResultDetails& details,
                                     const platform::Clock& clock = *platform::system_clock());

// The id of the saved video (`videos/<date>/<id>.mp4`, the poster as `.png`, and `.json`).
Result<std::string> save_cloud_video(std::string_view bytes, std::optional<std::string_view> poster,
                                     const ResultDetails& details,
                                     const platform::Clock& clock = *platform::system_clock());

// Stores a GLB as version `version_id` of 3D project `project_id` under `studio/models`,
// makes it the project's current model and records it in the project's record. Saves of
// one project take turns.
Result<void> save_cloud_model(std::string_view project_id, std::string_view version_id,
                              std::string_view bytes, const ResultDetails& details,
                              const platform::Clock& clock = *platform::system_clock());

// A project record as a first save creates it.
nlohmann::json new_project_record(std::string_view request, std::string_view project_id,
                                  std::string_view stamp);

// The holder of a local image server process. Nothing in this build starts one; the
// engine still stops it where a server would be in the way (shutdown, GPU switch, storage
// move).
class SdServer {
 public:
  SdServer() = default;
  SdServer(const SdServer&) = delete;
  SdServer& operator=(const SdServer&) = delete;
  ~SdServer();

  // Takes charge of a started server, stopping one already held.
  void hold(io::Child child);
  // Ends the held server with its descendants and reaps it; nothing when none is held.
  // Blocks until the server is gone.
  void stop();
  bool holding() const;

 private:
  mutable std::mutex mu_;
  std::optional<io::Child> child_;
};

}  // namespace engine_core::studio
