/*
 * Installs the local runtime in the background and reports each stage as "runtime.install" events.
 * runtime_install answers at once and spawns install_runtime_task, which holds the installing flag
 * for the whole run. install first tries to link a tree from an existing source that has the
 * server binary. Otherwise download streams the release archive to a .part file, unpack extracts
 * it with bsdtar into a versioned staging folder, and finish swaps staging in as the runtime
 * folder and checks for the binary. Every step returns a string error that ends the install and
 * becomes the final "error" event.
 */
#include "runtime/runtime_install.hpp"

#include "host/errors.hpp"
#include "host/test_seams.hpp"

#include <engine_core/common/fd.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/net.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/storage/moving.hpp>
#include <engine_core/common/text.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>
#include <io/blocking_text.hpp>
#include <io/process.hpp>
#include <io/task.hpp>
#include <platform/file_write.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ollama = engine_core::ollama;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
using Result = std::expected<T, std::string>;
using Step = Result<void>;

constexpr std::string_view kPurpose = "Model runtime download";
constexpr std::string_view kReleaseHost = "https://github.com";

Step fail(std::string message) { return std::unexpected(std::move(message)); }

// Returns the text for an errno value; download passes it the negated value of a failed open.
std::string os_error(int err) { return std::strerror(err); }

void report(const AppState& state, json data) { state.events.emit("runtime.install", std::move(data)); }

// The exact length the answer announces, if any.
std::optional<std::uint64_t> announced_length(const http::ClientResponse& res) {
  // A chunked answer gives no length, so no completeness check is made against it.
  if (res.headers().has("Transfer-Encoding")) return std::nullopt;
  auto v = res.headers().get("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // A digit is refused when n could overflow, that is when n exceeds (UINT64_MAX - 9) / 10
    // before multiplying. Any sign, space or other non-digit also gives no length. Example: "123"
    // builds 1, 12, 123.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

using engine_core::files::write_all;
using File = engine_core::files::Fd;

// Streams the archive to `<archive>.part`, then renames it to `archive`.
asio::awaitable<Step> download(std::shared_ptr<AppState> state, const InstallSettings& settings,
                               const fs::path& archive) {
  // The URL is checked against the outgoing-connection guard before any client is built.
  if (auto ok = engine_core::net::check(settings.url, kPurpose); !ok) co_return fail(ok.error());
  auto client = engine_core::net::client_builder(std::string(kPurpose))
                    .connect_timeout(settings.connect_timeout)
                    .read_stall_timeout(settings.read_stall)
                    .build();
  if (!client) co_return fail(client.error());
  auto res = co_await client->get(settings.url);
  if (!res) co_return fail(fmt::format("The download failed: {}", res.error()));
  if (res->status() < 200 || res->status() > 299)
    co_return fail(fmt::format("The download failed (HTTP {}).", res->status()));
  const auto total = announced_length(*res);

  auto part = archive;
  part += ".part";
  // Mode 0600. A negative descriptor carries a negated errno, which is how the message below reads
  // it.
  File file(platform::file_write::open_fresh(part, 0600));
  if (file.get() < 0) co_return fail(fmt::format("Could not write the file: {}", os_error(-file.get())));
  std::uint64_t received = 0;
  auto last = Clock::now();
  for (;;) {
    auto piece = co_await res->next();
    if (!piece) co_return fail(fmt::format("The download was interrupted: {}", piece.error()));
    if (!*piece) break;
    const std::string& bytes = **piece;
    // Captures the descriptor plus the piece's pointer and size; the piece outlives the write
    // because this coroutine waits for it.
    auto write = [fd = file.get(), data = bytes.data(), size = bytes.size()] {
      return write_all(fd, data, size);
    };
    // Runs the write off the event loop. The outer error is a failure of the blocking pool; the
    // inner value is write_all's errno, 0 on success.
    auto written = co_await io::blocking_text(write);
    if (!written) co_return fail(written.error());
    if (*written != 0) co_return fail(fmt::format("Could not write the file: {}", os_error(*written)));
    received += bytes.size();
    // Progress is throttled. With a 250 ms interval and pieces every 100 ms, an event goes out at
    // 300, 600 and so on. total is null when the length is unknown.
    if (Clock::now() - last >= settings.progress_interval) {
      report(*state,
             {{"stage", "downloading"}, {"received", received}, {"total", total ? json(*total) : json()}});
      last = Clock::now();
    }
  }
  // errno is read right after close fails, before any other call can change it.
  if (file.close() != 0) co_return fail(fmt::format("Could not write the file: {}", os_error(errno)));
  // Never unpack a short archive, whatever the transfer layer made of it.
  if (total && received != *total)
    co_return fail(fmt::format("The download was interrupted: {} of {} bytes arrived.", received, *total));
  std::error_code ec;
  // The archive name only appears once the whole file has been written and checked.
  fs::rename(part, archive, ec);
  if (ec) co_return fail(fmt::format("Could not save the file: {}", ec.message()));
  co_return Step{};
}

// bsdtar keeps its safe defaults: no absolute paths, no "..", nothing written through a
// symbolic link, so every entry lands inside the staging folder.
asio::awaitable<Step> unpack(const fs::path& archive, const fs::path& staging) {
  if (auto err = engine_core::files::create_dirs(staging))
    co_return fail(fmt::format("Could not create the runtime folder: {}", *err));
  std::vector<std::string> argv{"bsdtar"};
  // Only a name ending in .zst adds --zstd; any other name is left to bsdtar's own detection.
  if (archive.string().ends_with(".zst")) argv.push_back("--zstd");
  argv.insert(argv.end(), {"-xf", archive.string(), "-C", staging.string()});
  // argv is captured by pointer; it stays alive because this coroutine waits for the blocking
  // call.
  auto run = [argv = &argv] { return io::run_collect_errors(*argv); };
  auto ran = co_await io::blocking_text(run);
  if (!ran) co_return fail(ran.error());
  // The outer error is a failure of the pool and the inner error means the process could not run;
  // otherwise the result holds its status and collected output.
  if (!*ran) co_return fail(fmt::format("Could not extract the runtime: {}", ran->error()));
  std::error_code ec;
  // The archive is removed whether extraction worked or not; a failed extraction also removes the
  // staging folder.
  fs::remove(archive, ec);
  if ((*ran)->status != 0) {
    fs::remove_all(staging, ec);
    auto why = engine_core::text::lossy_utf8((*ran)->out);
    co_return fail(fmt::format("Could not extract the runtime: {}", engine_core::text::trim(why)));
  }
  co_return Step{};
}

// Puts the staging folder in place of the runtime folder.
Step finish(const fs::path& staging, const fs::path& runtime) {
  std::error_code ec;
  // The old runtime folder is removed first so the rename can put staging in its place.
  fs::remove_all(runtime, ec);
  fs::rename(staging, runtime, ec);
  if (ec) return fail(fmt::format("Could not install the runtime: {}", ec.message()));
  // A tree without the server binary still fails, even though it has already been renamed into
  // place.
  if (!ollama::binary_in(runtime)) return fail("The runtime did not contain the server binary.");
  return {};
}

asio::awaitable<Step> install(std::shared_ptr<AppState> state, const InstallSettings& settings) {
  const auto runtime = ollama::runtime_dir();
  // An installed runtime ends the install at once as a success.
  if (ollama::binary_in(runtime)) co_return Step{};
  const auto parent = runtime.parent_path();
  if (parent.empty()) co_return fail("Invalid runtime folder.");
  if (auto err = engine_core::files::create_dirs(parent))
    co_return fail(fmt::format("Could not create the runtime folder: {}", *err));
  // The staging name carries the runtime version; any leftover from an earlier run is cleared
  // first.
  const auto staging = parent / fmt::format("ollama-{}.staging", ollama::kVersion);
  std::error_code ec;
  fs::remove_all(staging, ec);

  // Sources with the binary are tried in order. A link that returns false clears staging and moves
  // on; a failure of the pool itself ends the install.
  for (const auto& source : ollama::link_sources()) {
    if (!ollama::binary_in(source)) continue;
    report(*state, {{"stage", "linking"}});
    auto link = [from = &source, to = &staging] { return ollama::link_tree(*from, *to); };
    auto linked = co_await io::blocking_text(link);
    if (!linked) co_return fail(linked.error());
    // A successful link installs that tree and skips the download entirely.
    if (*linked) co_return finish(staging, runtime);
    fs::remove_all(staging, ec);
  }

  const auto archive = parent / kRuntimeArchive;
  auto downloaded = co_await download(state, settings, archive);
  if (!downloaded) co_return downloaded;
  report(*state, {{"stage", "extracting"}});
  auto unpacked = co_await unpack(archive, staging);
  if (!unpacked) co_return unpacked;
  co_return finish(staging, runtime);
}

}  // namespace

// A test seam can replace the host; the path always ends with the version and the archive name.
std::string runtime_download_url() {
  auto host = test_seams::get().release_server.value_or(std::string(kReleaseHost));
  return fmt::format("{}/ollama/ollama/releases/download/{}/{}", host, ollama::kVersion, kRuntimeArchive);
}

InstallSettings install_settings() {
  InstallSettings s;
  if (auto stall = test_seams::get().download_stall) s.read_stall = *stall;
  return s;
}

asio::awaitable<http::Response> runtime_install(std::shared_ptr<AppState> state, http::Request req,
                                                InstallSettings settings) {
  // An installed runtime answers 200 without spawning anything.
  if (state->ollama.installed()) co_return http::json_response(200, {{"installed", true}});
  // The job is counted before the flag is read: a move raises the flag before it reads the
  // count, so one of the two always sees the other.
  auto job = state->lifecycle->start_job();
  if (engine_core::storage::MOVING.load())
    co_return api_error_str(409, "moving", engine_core::storage::kMovingMessage);
  // When an install is already running, the new job guard is dropped and only 202 is answered. The
  // exchange inside the task is what keeps two racing installs apart.
  if (!state->ollama.installing.load()) {
    auto ex = co_await asio::this_coro::executor;
    io::spawn(ex, install_runtime_task(state, std::move(settings), std::move(job)), "runtime install");
  }
  co_return http::json_response(202, {{"installing", true}});
}

asio::awaitable<void> install_runtime_task(std::shared_ptr<AppState> state, InstallSettings settings,
                                           lifecycle::ActivityGuard job) {
  // exchange sets the flag and returns its old value, so of two racing tasks only one proceeds.
  if (state->ollama.installing.exchange(true)) {
    report(*state, {{"stage", "error"}, {"error", "The local runtime is already being installed."}});
    co_return;
  }
  // Cleared however the install ends, before its last event goes out: an app that hears
  // "done" or "error" and asks the status sees the install over.
  struct Installing {
    std::atomic<bool>* flag;
    ~Installing() { flag->store(false); }
  };
  // Declared outside the block so the Installing destructor clears the flag before the final
  // report is sent.
  Step outcome;
  {
    Installing installing{&state->ollama.installing};
    outcome = co_await install(state, settings);
  }
  if (!outcome)
    report(*state, {{"stage", "error"}, {"error", outcome.error()}});
  else
    report(*state, {{"stage", "done"}});
}

}  // namespace zorvelle_engine::api
