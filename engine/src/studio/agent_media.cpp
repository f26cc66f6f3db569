// Media in one call: an agent's picture, made through the studio queue and copied where the
// agent asks, and a spoken line made by the cloud speech model.
#include "studio/studio_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <io/oneshot.hpp>
#include <io/task.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <expected>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

// The limit for both an image prompt and a voice-over line, counted in code points, not bytes.
constexpr std::size_t kMaxLineChars = 2000;
// The only form of speech output accepted: a data URL of base64 MP3.
constexpr std::string_view kMpegData = "data:audio/mpeg;base64,";

struct AgentImageBody {
  std::string prompt;
  std::optional<std::string> quality, aspect, save_to;
};

struct SpeechBody {
  std::string text;
  std::string voice;
};

// Only prompt (index 0) is required; quality, aspect and saveTo may be absent. The default branch
// takes index 3, saveTo, into save_to.
strict::Status read_into(AgentImageBody& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 4> known = {"prompt", "quality", "aspect", "saveTo"};
  if (!n.is_object()) return strict::invalid_type(n, "struct AgentImageBody");
  std::vector<bool> seen;
  auto walked = strict::walk(n, known, seen, [&out](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.prompt, v);
      case 1:
        return strict::read_into(out.quality, v);
      case 2:
        return strict::read_into(out.aspect, v);
      default:
        return strict::read_into(out.save_to, v);
    }
  });
  if (!walked) return walked;
  return strict::require(known, seen, {0});
}

// Both text and voice are required; voice is stored as given.
strict::Status read_into(SpeechBody& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 2> known = {"text", "voice"};
  if (!n.is_object()) return strict::invalid_type(n, "struct SpeechBody");
  std::vector<bool> seen;
  auto walked = strict::walk(n, known, seen, [&out](std::size_t k, const strict::Node& v) -> strict::Status {
    return k == 0 ? strict::read_into(out.text, v) : strict::read_into(out.voice, v);
  });
  if (!walked) return walked;
  return strict::require(known, seen, {0, 1});
}

// 1 to 2000 characters (code points).
bool fits_line(std::string_view text) {
  // first_code_points cuts after 2000 code points, and the text fits when nothing was cut. For
  // example, 2001 characters give a shorter cut and fail, while an empty text fails before that.
  return !text.empty() && engine_core::text::first_code_points(text, kMaxLineChars).size() == text.size();
}

// Gives null for a non-object or a missing key instead of throwing, as a copy of the member.
json member_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// The status an agent's failed picture is answered with, by the job's code.
unsigned image_failure_status(const std::optional<std::string>& code) {
  // No code and any unlisted code both give 502.
  if (!code) return 502;
  if (*code == "usage_limit") return 429;
  if (*code == "media_not_open") return 409;
  if (*code == "sign_in_required") return 401;
  if (*code == "insufficient_credits") return 402;
  return 502;
}

}  // namespace

// Any other aspect, none included, gives 1024x1024. Each listed size has both sides multiples of
// 64 and close to the square's pixels, e.g. 1152x896 = 1,032,192 against 1,048,576.
std::pair<std::uint32_t, std::uint32_t> agent_image_size(const std::optional<std::string>& aspect) {
  if (aspect == "4:3") return {1152, 896};
  if (aspect == "3:4") return {896, 1152};
  if (aspect == "16:9") return {1344, 768};
  if (aspect == "9:16") return {768, 1344};
  return {1024, 1024};
}

// Only the first outputs entry is looked at. It must be a string with the MPEG data prefix, and
// the base64 after the prefix is decoded to raw MP3 bytes. Any other shape, bad base64 or empty
// audio gives nothing.
std::optional<std::string> speech_audio(const json& answer) {
  auto outputs = member_or_null(answer, "outputs");
  if (!outputs.is_array() || outputs.empty() || !outputs[0].is_string()) return std::nullopt;
  const auto& url = outputs[0].get_ref<const std::string&>();
  if (!url.starts_with(kMpegData)) return std::nullopt;
  auto audio = engine_core::text::decode_base64(std::string_view(url).substr(kMpegData.size()));
  // No bytes is no voice-over, whatever the service charged.
  if (!audio || audio->empty()) return std::nullopt;
  return audio;
}

namespace {

constexpr std::string_view kOwnTarget =
    "saveTo points into Zorvelle Engine's own files. Save the image somewhere else.";
constexpr std::string_view kSystemTarget =
    "saveTo points into /proc, /sys or /dev. Save the image to a file on a disk.";
constexpr std::string_view kNotRegularTarget =
    "saveTo names something that is not a regular file. Name a new file or one to replace.";
constexpr std::string_view kRecordTarget =
    "saveTo names a record Zorvelle Engine keeps for a creation, a brand or an app. Save the image somewhere "
    "else.";

// The refusal for a target that lands at `real`, in the folder `parent` (both resolved).
std::optional<std::string> place_refusal(const engine_core::library::OwnPlaces& own, const std::string& real,
                                         const std::string& parent) {
  // The system check comes first, so a target under /dev gets the system message even if the
  // engine also holds it.
  if (engine_core::library::system_place(real) || engine_core::library::system_place(parent))
    return std::string(kSystemTarget);
  if (own.hold(real) || own.hold(parent)) return std::string(kOwnTarget);
  return std::nullopt;
}

// Whether a target landing at `real` (resolved) would replace a record of one of the engine's
// stores: a JSON file anywhere in the folders it keeps the user's creations in, which it reads
// back (a record, a brand kit, an app's manifest). Any case: some disks ignore it.
bool store_record(const fs::path& root, const std::string& real) {
  // The extension is compared in lower case, so X.JSON counts too. For each scanned folder the
  // resolved path is used when there is one; otherwise the path is built from the resolved root,
  // or root as is. The trailing slash keeps a folder named x from matching x2/file.json.
  if (engine_core::text::ascii_lower(fs::path(real).extension().native()) != ".json") return false;
  const auto root_real = engine_core::library::resolved(root);
  return std::ranges::any_of(engine_core::library::kScannedFolders, [&](std::string_view folder) {
    auto where = engine_core::library::resolved(root / folder)
                     .value_or(((root_real ? fs::path(*root_real) : root) / folder).native());
    if (!where.ends_with('/')) where += '/';
    return real.starts_with(where);
  });
}

// The refusal for what stands at the target now, links followed (st from stat).
std::optional<std::string> standing_refusal(const engine_core::library::OwnPlaces& own, const struct stat& st,
                                            const fs::path& target) {
  // A folder, device or socket at the name is refused before the engine's own files are checked.
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegularTarget);
  if (own.hold_file(st, target, true)) return std::string(kOwnTarget);
  return std::nullopt;
}

// Must be called right after the failing call, before anything else can change errno.
std::string last_error() { return engine_core::files::os_error_text(errno); }

}  // namespace

// Checks run in this order: the name itself, the landing place, system and engine places, store
// records, then what already stands there. No landing is refused as the engine's own. A target
// that does not exist fails stat and passes, since a new file may be written.
std::optional<std::string> save_refusal(const engine_core::library::Library& library,
                                        const fs::path& target) {
  const fs::path name = target.filename();
  // A target such as "dir/" has an empty filename and "/a/.." has "..", so neither names a file to
  // write.
  if (name.empty() || name == "." || name == "..") return std::string(kNotRegularTarget);
  auto real = engine_core::library::landing(target);
  if (!real) return std::string(kOwnTarget);
  const auto own = library.own_places();
  if (auto refused = place_refusal(own, *real, fs::path(*real).parent_path().native())) return refused;
  if (store_record(library.root(), *real)) return std::string(kRecordTarget);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return standing_refusal(own, st, target);
  return std::nullopt;
}

std::optional<SaveFailure> save_copy(const engine_core::library::Library& library, const fs::path& source,
                                     const fs::path& target) {
  // refused is answered with 400 invalid_path and failed with 500 save_failed in agent_image.
  const auto failed = [](std::string text) { return SaveFailure{false, std::move(text)}; };
  const auto refused = [](std::string text) { return SaveFailure{true, std::move(text)}; };
  const fs::path name = target.filename();
  if (auto no = save_refusal(library, target)) return refused(std::move(*no));
  std::error_code ec;
  // A folder that cannot be made shows up as the copy's failure.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

  // The folder is judged by where its descriptor landed, and everything below goes through it.
  engine_core::files::Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A parent folder that could not be created shows up here as the open error.
  if (dir.get() < 0) return failed(last_error());
  // The folder is judged by where the open descriptor actually is; no answer is refused as the
  // engine's own.
  const auto parent = engine_core::library::landed(dir.get());
  if (!parent) return refused(std::string(kOwnTarget));
  // A link standing at the name is replaced, not written through; where it leads still decides.
  if (auto no = save_refusal(library, fs::path(*parent) / name)) return refused(std::move(*no));

  auto from = library.open_outside_own(source);
  // The source is opened through the library, and its error text becomes the save failure.
  if (!from) return failed(from.error().text);
  struct stat st {};
  // The source's stat gives the permission bits the new file is created with.
  if (::fstat(from->get(), &st) != 0) return failed(last_error());

  // A unique temporary name in the same folder lets renameat put the whole file in place in one
  // step, so the target never holds a half-written image.
  const std::string tmp = name.native() + "." + engine_core::random::uuid_v4_hex() + ".tmp";
  // O_EXCL and O_NOFOLLOW make the open fail instead of reusing an entry or following a link at
  // the temporary name.
  engine_core::files::Fd out(::openat(
      dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return failed(last_error());
  std::optional<std::string> broke;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    // EINTR is retried; 0 ends the loop at end of file; any other negative result records the
    // error and stops.
    auto got = ::read(from->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) broke = last_error();
    if (got <= 0) break;
    if (int e = engine_core::files::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
      broke = engine_core::files::os_error_text(e);
      break;
    }
  }
  // close is checked, since a write error can surface only there.
  if (!broke && out.close() != 0) broke = last_error();
  // renameat replaces whatever stands at the name, a link included, rather than writing through
  // it.
  if (!broke && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) broke = last_error();
  if (!broke) return std::nullopt;
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  return failed(std::move(*broke));
}

// to_chars gives the shortest form that reads back to the same double, e.g. 0.5 becomes "0.5" and
// 3.0 becomes "3"; a conversion error gives "0".
std::string credits_text(double credits) {
  std::array<char, 64> buffer{};
  auto [end, err] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), credits);
  if (err != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// An absent caller leaves app empty. Every check that costs nothing, including the saveTo
// judgement, comes before the catalog call and the image job.
asio::awaitable<http::Response> agent_image(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  const std::string app = caller ? caller->app : std::string();
  auto body = api::strict_body<AgentImageBody>(req);
  if (!body) co_return std::move(body.error());

  // Trimmed before the length check, so a prompt of spaces only fails.
  const std::string prompt(engine_core::text::trim(body->prompt));
  if (!fits_line(prompt))
    co_return api::api_error_str(400, "invalid_prompt", "The image needs a prompt of 1-2000 characters.");
  std::optional<std::string> save_to;
  if (body->save_to) {
    std::string trimmed(engine_core::text::trim(*body->save_to));
    // No home expansion: "~/x" would land in a folder named "~".
    if (!trimmed.empty() && !trimmed.starts_with('/'))
      co_return api::api_error_str(400, "invalid_path", "saveTo must be an absolute path.");
    // A saveTo that is empty after trimming counts as absent.
    if (!trimmed.empty()) save_to = std::move(trimmed);
  }
  if (save_to) {
    // Refused before anything is made or charged; judged again when the copy is written.
    auto judge = [&state, &save_to] { return save_refusal(*state->library, *save_to); };
    if (auto refused = co_await io::blocking(judge))
      co_return api::api_error(400, "invalid_path", std::move(*refused));
  }

  auto listing = cloud_models(state);
  auto models = co_await std::move(listing);
  if (!models) co_return api::api_error(502, "catalog_failed", std::move(models.error()));
  // Only "best" picks the best model; an absent or unknown quality picks fast.
  auto chosen = pick_image_model(*models, body->quality == "best" ? "best" : "fast");
  if (!chosen)
    co_return api::api_error_str(409, "image_unavailable", "No image model is available right now.");

  const auto [width, height] = agent_image_size(body->aspect);
  JobRequest request;
  request.kind = "image";
  request.prompt = prompt;
  // A chosen entry without a string id leaves request.model unset.
  if (auto id = chosen->find("id"); id != chosen->end() && id->is_string())
    request.model = id->get<std::string>();
  request.width = width;
  request.height = height;
  request.count = 1;

  auto making = make_image(state, app, std::move(request));
  auto made = co_await std::move(making);
  // A job that could not be made at all is answered with 503.
  if (!made) co_return api::api_error(503, "busy", std::move(made.error()));
  const Job& job = *made;
  // The status comes from the job's code, with image_failed as the code when the job gave none.
  if (job.state != "done") {
    const std::string code = job.code.value_or("image_failed");
    co_return failure_answer(image_failure_status(job.code), job.detail, code,
                             job.error.value_or("The image was not made."));
  }

  // The request asks for one image, so only the first item is used; no items gives an empty id and
  // the 502 below.
  const std::string item_id = job.items.empty() ? std::string() : job.items.front();
  const auto& library = *state->library;
  auto look_up = [&library, &item_id]() -> std::optional<engine_core::library::Item> {
    if (item_id.empty()) return std::nullopt;
    return library.get(item_id);
  };
  auto item = co_await io::blocking(look_up);
  if (!item)
    co_return api::api_error_str(502, "image_failed", "The image was made but is not in the library.");

  // The copy is made after the image is in the library, so a failed save still leaves it there, as
  // the 500 message says.
  if (save_to) {
    const fs::path source = item->path;
    const fs::path target = *save_to;
    auto copy = [&library, &source, &target] { return save_copy(library, source, target); };
    auto failed = co_await io::blocking(copy);
    if (failed && failed->refused) co_return api::api_error(400, "invalid_path", std::move(failed->text));
    if (failed)
      co_return api::api_error(
          500, "save_failed",
          "The image is in the library but could not be saved to " + *save_to + ": " + failed->text);
  }

  // ordered_json keeps the members in the order they are set.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["item"] = item_id;
  answer["path"] = save_to ? nlohmann::ordered_json(*save_to) : nlohmann::ordered_json(nullptr);
  answer["libraryPath"] = item->path;
  answer["width"] = width;
  answer["height"] = height;
  answer["model"] = job.model ? nlohmann::ordered_json(*job.model) : nlohmann::ordered_json(nullptr);
  answer["name"] = member_or_null(*chosen, "name");
  // A NaN or infinite credits value becomes null, since JSON has no number for it.
  answer["credits"] = job.credits && std::isfinite(*job.credits) ? nlohmann::ordered_json(*job.credits)
                                                                 : nlohmann::ordered_json(nullptr);
  answer["billed"] = job.billed ? nlohmann::ordered_json(*job.billed) : nlohmann::ordered_json(nullptr);
  co_return http::Response::json(
      200, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

// What the cloud answered for one line, the MP3 and the credits already recorded.
struct Spoken {
  // asked holds the cloud's answer or its failure. audio is set only when speech_audio decoded
  // bytes, and credits only when there is audio and a numeric credits member.
  std::expected<json, JobFailure> asked;
  std::optional<std::string> audio;
  std::optional<double> credits;
};

// Runs as its own task and always sends its result through the one-shot, whether or not anyone
// still waits.
asio::awaitable<void> speak(std::shared_ptr<api::AppState> state, std::string app, std::string model_id,
                            json job, io::OneShot<Spoken>::Sender reply) {
  auto asking = media_request(state, "POST", "/media/jobs", std::move(job), app);
  auto asked = co_await std::move(asking);
  Spoken spoken;
  spoken.asked = std::move(asked);
  if (!spoken.asked) {
    // hosted.refused is emitted only when the failure carries a detail.
    if (const auto& detail = spoken.asked.error().detail; !detail.is_null())
      state->events.emit("hosted.refused",
                         json{{"app", app}, {"model", "media:" + model_id}, {"error", detail}});
  } else if ((spoken.audio = speech_audio(*spoken.asked))) {
    if (auto credits = member_or_null(*spoken.asked, "credits"); credits.is_number()) {
      spoken.credits = credits.get<double>();
      record_media_credits(*state, app, model_id, *spoken.credits, *spoken.asked);
    }
  }
  reply.send(std::move(spoken));
}

}  // namespace

asio::awaitable<http::Response> speech(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  const std::string app = caller ? caller->app : std::string();
  auto body = api::strict_body<SpeechBody>(req);
  if (!body) co_return std::move(body.error());

  const std::string text(engine_core::text::trim(body->text));
  if (!fits_line(text))
    co_return api::api_error_str(400, "invalid_text", "A voice-over line needs 1-2000 characters.");

  auto listing = cloud_models(state);
  auto models = co_await std::move(listing);
  if (!models) co_return api::api_error(502, "catalog_failed", std::move(models.error()));
  // The first catalog entry whose kind is "speech" is used.
  std::optional<json> entry;
  if (auto list = member_or_null(*models, "models"); list.is_array())
    for (const auto& model : list)
      if (model.is_object() && member_or_null(model, "kind") == "speech") {
        entry = model;
        break;
      }
  if (!entry)
    co_return api::api_error_str(409, "speech_unavailable", "Voice-over is not available right now.");
  auto id = member_or_null(*entry, "id");
  // An entry without a string id still sends an empty model id.
  const std::string model_id = id.is_string() ? id.get<std::string>() : std::string();

  // voice goes to the cloud untrimmed and unchecked.
  json job = {{"model", model_id}, {"prompt", text}, {"voice", body->voice}};
  // A plain pair and the coroutine made before it is spawned: g++ 12 mishandles both forms
  // inside a coroutine.
  auto channel = io::OneShot<Spoken>::make();
  auto ex = co_await asio::this_coro::executor;
  // Its own task: the cloud charges for the line whether or not the caller stays to hear it,
  // so a caller that hangs up must not take the usage record with it.
  auto call = speak(state, app, model_id, std::move(job), std::move(channel.first));
  io::spawn(ex, std::move(call), "studio speech");
  auto waiting = channel.second.recv();
  auto spoken = co_await std::move(waiting);
  // recv gave no value, so no Spoken arrived.
  if (!spoken) co_return api::api_error_str(500, "speech_failed", "The voice-over was not made.");
  auto& asked = spoken->asked;
  if (!asked) {
    const auto& failure = asked.error();
    // Always 502: the refusal is the cloud's, not the caller's.
    co_return failure_answer(502, failure.detail, failure.code.value_or("speech_failed"), failure.message);
  }
  // The cloud answered but gave no usable audio; its own error text is passed on when it is a
  // string.
  if (!spoken->audio) {
    auto error = member_or_null(*asked, "error");
    co_return api::api_error(502, "speech_failed",
                             error.is_string() ? error.get<std::string>() : "The voice-over was not made.");
  }

  http::Response answer;
  answer.status = 200;
  answer.headers.set("Content-Type", "audio/mpeg");
  // The credits header is set only when the cloud reported a number.
  if (spoken->credits) credits_header(answer, credits_text(*spoken->credits));
  answer.body = std::move(*spoken->audio);
  co_return answer;
}

}  // namespace zorvelle_engine::studio_api
