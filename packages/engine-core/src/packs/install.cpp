/*
 * Downloads each file of an install plan into a ".part" file, resumes with an HTTP Range request
 * when the server answers 206, checks the SHA-256, and moves the file into place with a marker. It
 * then unpacks archives with bsdtar into a staging folder that is swapped in for the target.
 * install_task drives run_install, which retries attempt for each plan entry with doubling waits,
 * and every stage is reported through job.packs->emit. A CancelFlag shared with Packs is polled
 * and awaited throughout, so a pause also ends a wait on the network and surfaces as the "paused"
 * error text. install_task then decides by the flag itself whether to record a pause.
 */
#include <engine_core/packs/install.hpp>

#include <engine_core/common/fd.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/net.hpp>
#include <engine_core/common/text.hpp>
#include <http/client.hpp>
#include <http/status.hpp>
#include <io/blocking_text.hpp>
#include <io/process.hpp>
#include <platform/file_write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "suffix.hpp"

namespace engine_core::packs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <class T>
using Result = std::expected<T, std::string>;
using Step = Result<void>;

// The error text every pause path returns; install_task decides by the flag, not by this text.
constexpr std::string_view kPaused = "paused";
// Read size for hashing; the buffer lives on the stack of sha256_fd_blocking.
constexpr std::size_t kHashBlock = 8 * 1024;

Step fail(std::string message) { return std::unexpected(std::move(message)); }

std::string os_error(int err) { return std::strerror(err); }

using detail::with_suffix;

using files::Fd;
using files::write_all;

// Progress state shared across a whole plan, so "received" and "total" cover every file and not
// just the current one.
struct Counters {
  // Sum of the sizes of all plan files, set once before downloading.
  std::uint64_t total = 0;
  // Bytes of the plan entries already completed, added only after an entry succeeds.
  std::uint64_t finished = 0;
  // Number of plan entries.
  std::uint64_t count = 0;
  // Zero-based position of the entry being fetched.
  std::uint64_t index = 0;
};

// "received" is the completed bytes plus the current file's progress; e.g. two 100-byte files with
// the first done and 30 bytes of the second gives 130 of 200.
void download_progress(const InstallJob& job, const Counters& c, const PackFile& file, std::uint64_t have) {
  job.packs->emit(job.item->id, {{"stage", "downloading"},
                                 {"file", file.name},
                                 {"index", c.index},
                                 {"count", c.count},
                                 {"received", c.finished + have},
                                 {"total", c.total}});
}

// Streams the answer into the part file. The flag is read before every chunk is written,
// and a set flag also ends a wait for the next one.
asio::awaitable<Step> stream_body(const InstallJob& job, const Counters& c, const PackFile& file,
                                  http::ClientResponse& res, const fs::path& part, bool resume,
                                  std::uint64_t& have) {
  // A resumed part is only ever appended to, and never through a link.
  Fd fd(resume ? ::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
               : platform::file_write::open_fresh(part, 0600));
  // open_fresh reports failure as a negative errno, while ::open sets errno, hence the two ways to
  // get the code.
  if (fd.get() < 0) co_return fail(os_error(resume ? errno : -fd.get()));
  auto last = SteadyClock::now();
  for (;;) {
    if (job.cancel->is_set()) co_return fail(std::string(kPaused));
    // The || operator resumes with whichever side finishes first and cancels the other; index 1
    // means the cancel wait won.
    auto next = co_await (res.next() || job.cancel->wait());
    if (next.index() == 1) co_return fail(std::string(kPaused));
    auto& piece = std::get<0>(next);
    if (!piece) co_return fail(fmt::format("Download failed: {}", piece.error()));
    // An empty optional marks the end of the body.
    if (!*piece) break;
    // Checked again because the flag can be set while the chunk was arriving.
    if (job.cancel->is_set()) co_return fail(std::string(kPaused));
    // have never exceeds file.bytes here, so the subtraction below cannot wrap; e.g. a 100-byte
    // file with have 90 and a 20-byte chunk fails with "110 of 100".
    const std::string& bytes = **piece;
    // A body longer than the file would fill the disk: what passes the size is never written.
    if (bytes.size() > file.bytes - have)
      co_return fail(fmt::format("Download incomplete: {} of {} bytes.", have + bytes.size(), file.bytes));
    // The write runs off the event loop; it captures the raw descriptor and buffer pointer, which
    // stay valid because fd and next outlive the co_await.
    auto write = [fd = fd.get(), data = bytes.data(), size = bytes.size()] {
      return write_all(fd, data, size);
    };
    auto written = co_await io::blocking_text(write);
    if (!written) co_return fail(written.error());
    // A non-zero value is an errno from the write.
    if (*written != 0) co_return fail(fmt::format("Could not write: {}", os_error(*written)));
    have += bytes.size();
    // Progress events are throttled to at most one per progress_interval.
    if (SteadyClock::now() - last > job.settings.progress_interval) {
      download_progress(job, c, file, have);
      last = SteadyClock::now();
    }
  }
  // A failed close fails the attempt instead of being taken as a finished file.
  if (fd.close() != 0) co_return fail(os_error(errno));
  // A final event is sent regardless of the throttle.
  download_progress(job, c, file, have);
  co_return Step{};
}

// One attempt at one planned file; success when it is verified in place.
asio::awaitable<Step> attempt(const InstallJob& job, const http::Client& client, const Counters& c,
                              const PlanEntry& entry) {
  const auto& file = entry.file;
  const auto& path = entry.path;
  // A file already verified in place counts as done without any network use and is reported as
  // fully received.
  if (is_verified(path, file)) {
    download_progress(job, c, file, file.bytes);
    co_return Step{};
  }
  if (auto err = files::create_dirs(path.parent_path())) co_return fail(*err);
  const auto part = with_suffix(path, ".part");
  // Bytes already downloaded for this file, as part_len reports them.
  std::uint64_t have = part_len(path);
  // A part longer than the file cannot be resumed, so it is dropped and the download starts from
  // zero.
  if (have > file.bytes) {
    std::error_code ec;
    fs::remove(part, ec);
    have = 0;
  }
  // When the part is already full size no request is made and it goes straight to verification.
  if (have < file.bytes) {
    auto url = download_url(file);
    // The URL must pass net::check for the download purpose before any request is sent.
    if (auto ok = net::check(url, kDownloadPurpose); !ok) co_return fail(ok.error());
    http::ClientRequest req;
    req.url = url;
    // Asks only for the missing tail; e.g. have 4096 gives "bytes=4096-".
    if (have > 0) req.headers.set("Range", fmt::format("bytes={}-", have));
    // A pause also ends a wait for the answer's head.
    auto answer = co_await (client.send(std::move(req)) || job.cancel->wait());
    if (answer.index() == 1) co_return fail(std::string(kPaused));
    auto& res = std::get<0>(answer);
    if (!res) co_return fail(fmt::format("Download failed: {}", res.error()));
    auto status = res->status();
    if (status < 200 || status > 299)
      co_return fail(fmt::format("Download failed ({} {}).", status, http::reason_phrase(status)));
    // Only a 206 answer to a ranged request appends; a 200 carries the whole file, so the part is
    // rewritten from zero.
    bool resume = status == 206 && have > 0;
    if (!resume) have = 0;
    auto streamed = co_await stream_body(job, c, file, *res, part, resume, have);
    if (!streamed) co_return streamed;
  }
  // Catches a body that ended short of the expected size.
  if (have != file.bytes)
    co_return fail(fmt::format("Download incomplete: {} of {} bytes.", have, file.bytes));
  job.packs->emit(job.item->id, {{"stage", "verifying"}, {"file", file.name}});
  auto digest = co_await sha256_file(part);
  if (!digest) co_return fail(digest.error());
  std::error_code ec;
  // Compared without case because sha256_file yields lowercase hex while the manifest may use
  // either case.
  if (!text::ascii_iequals(*digest, file.sha256)) {
    // Removing the part makes the next install start fresh; run_install does not retry checksum
    // errors.
    fs::remove(part, ec);
    co_return fail(fmt::format("checksum mismatch for {}", file.name));
  }
  // The old file is removed first so the rename can replace it, and the marker is written only
  // once the file is in place.
  fs::remove(path, ec);
  ec.clear();
  fs::rename(part, path, ec);
  if (ec) co_return fail(fmt::format("Could not finish {}: {}", file.name, ec.message()));
  if (auto err = files::write_atomic(marker(path), file.sha256, 0600)) co_return fail(*err);
  co_return Step{};
}

// Suspends the coroutine for d on its own executor without blocking a thread.
asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Gives lowercase hex, or the open error text.
std::expected<std::string, std::string> sha256_file_blocking(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  return sha256_fd_blocking(fd.get());
}

std::expected<std::string, std::string> sha256_fd_blocking(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 is not available."));
  char block[kHashBlock];
  for (off_t at = 0;;) {
    // pread at an explicit offset leaves the descriptor's file position as it was.
    auto n = ::pread(fd, block, sizeof block, at);
    if (n < 0) {
      // Interrupted reads are retried at the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two hex characters per byte, high nibble first, so a 32-byte SHA-256 gives 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

asio::awaitable<std::expected<std::string, std::string>> sha256_file(fs::path path) {
  // The lambda holds a pointer to path, which stays valid because the coroutine frame owns path
  // across the co_await.
  auto job = [p = &path] { return sha256_file_blocking(*p); };
  auto out = co_await io::blocking_text(job);
  if (!out) co_return std::unexpected(out.error());
  co_return std::move(*out);
}

// Unpacks into folder/name through a ".staging" sibling, so an existing target stays whole until
// the new one has unpacked.
asio::awaitable<std::expected<void, std::string>> unpack(std::optional<std::uint32_t> strip, fs::path archive,
                                                         fs::path folder, std::string name) {
  const auto target = folder / name;
  const auto staging = with_suffix(target, ".staging");
  const auto old = with_suffix(target, ".old");
  std::error_code ec;
  // Leftovers from an earlier run are cleared so they cannot mix with this archive.
  fs::remove_all(staging, ec);
  if (auto err = files::create_dirs(staging)) co_return fail(*err);
  // bsdtar keeps its safe defaults (never -P): no absolute paths, no "..", nothing written
  // through a symbolic link, so every entry lands inside the staging folder.
  std::vector<std::string> tar{"bsdtar"};
  // An absent or zero strip passes no flag; e.g. strip 1 gives "--strip-components=1".
  if (strip && *strip > 0) tar.push_back(fmt::format("--strip-components={}", *strip));
  tar.insert(tar.end(), {"-xf", archive.string(), "-C", staging.string()});
  auto run_tar = [argv = &tar] { return io::run_collect_errors(*argv); };
  auto ran = co_await io::blocking_text(run_tar);
  // Three levels of failure: the blocking call itself, starting the process, and its exit status.
  if (!ran) co_return fail(ran.error());
  if (!*ran) co_return fail(fmt::format("Could not unpack: {}", ran->error()));
  if ((*ran)->status != 0) {
    fs::remove_all(staging, ec);
    co_return fail("Could not unpack the archive.");
  }
  // Everything unpacked is made 755 recursively; the (void) discards the command's result.
  std::vector<std::string> chmod{"chmod", "-R", "755", staging.string()};
  auto run_chmod = [argv = &chmod] { return io::run_collect_errors(*argv); };
  (void)co_await io::blocking_text(run_chmod);
  fs::remove_all(old, ec);
  ec.clear();
  // The current target is moved to ".old" first; if that rename fails, for example while files are
  // in use, staging is dropped and the target stays.
  if (fs::exists(target, ec)) {
    fs::rename(target, old, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      co_return fail(fmt::format("Could not replace {}. Close the apps that use it and try again.", name));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) co_return fail(fmt::format("Could not install {}: {}", name, ec.message()));
  // The old copy is deleted only after the new one is in place.
  fs::remove_all(old, ec);
  co_return Step{};
}

asio::awaitable<std::expected<void, std::string>> run_install(const InstallJob& job) {
  // One client serves the whole plan, with the connect and read-stall limits taken from the job
  // settings.
  auto client = net::client_builder(std::string(kDownloadPurpose))
                    .connect_timeout(job.settings.connect_timeout)
                    .read_stall_timeout(job.settings.read_stall)
                    .build();
  if (!client) co_return fail(client.error());
  Counters c;
  c.count = job.plan.size();
  for (const auto& e : job.plan) c.total += e.file.bytes;
  for (const auto& entry : job.plan) {
    // Up to four attempts per entry; after each failure it waits first_retry times 1, 2, then 4,
    // e.g. 500 ms gives waits of 500, 1000 and 2000 ms.
    for (int tries = 0;;) {
      auto done = co_await attempt(job, *client, c, entry);
      if (done) break;
      // A failure caused by a pause is returned as paused rather than retried.
      if (job.cancel->is_set()) co_return fail(std::string(kPaused));
      // Checksum failures are not retried; they are recognised by the message prefix that attempt
      // gives them.
      if (tries >= 3 || done.error().starts_with("checksum")) co_return done;
      co_await wait_for(job.settings.first_retry * (1 << tries));
      ++tries;
    }
    // Counted only after success, so a retried file restarts its share of progress from finished.
    c.finished += entry.file.bytes;
    ++c.index;
  }
  const auto folder = item_dir(*job.item);
  // Extraction starts only after every plan file has been downloaded and verified.
  for (const auto& entry : job.plan) {
    if (!entry.file.extract) continue;
    job.packs->emit(job.item->id, {{"stage", "extracting"}, {"file", entry.file.name}});
    auto unpacked = co_await unpack(entry.file.strip, entry.path, folder, *entry.file.extract);
    if (!unpacked) co_return unpacked;
    // The unpack marker inside the extracted folder holds the archive's SHA-256; once it is
    // written, the archive and its marker are deleted.
    if (auto err = files::write_atomic(folder / *entry.file.extract / kUnpackMarker, entry.file.sha256, 0600))
      co_return fail(*err);
    std::error_code ec;
    fs::remove(entry.path, ec);
    fs::remove(marker(entry.path), ec);
  }
  co_return Step{};
}

// Runs one install and, unless its own coroutine is cancelled, sends one final event: done, paused
// or error.
asio::awaitable<void> install_task(InstallJob job) {
  Step outcome;
  {
    // The slot is emptied however the body ends, before the last event goes out.
    struct Finish {
      const InstallJob* job;
      // finish clears the running slot only while it still holds this job's flag.
      ~Finish() { job->packs->finish(job->cancel); }
    } finish{&job};
    try {
      outcome = co_await run_install(job);
    } catch (const boost::system::system_error& e) {
      // Cancellation of the coroutine itself is rethrown so it propagates; every other error
      // becomes the outcome.
      if (e.code() == asio::error::operation_aborted) throw;
      outcome = fail(e.what());
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    }
  }
  const auto& id = job.item->id;
  if (outcome) {
    job.packs->emit(id, {{"stage", "done"}});
  } else if (job.cancel->is_set()) {
    // The pause is saved with its variant so a resume fetches the same files; if that write fails,
    // its error is shown instead of "paused".
    if (auto err = job.packs->update_saved([&](Saved& saved) { saved.paused[id] = job.variant; }))
      job.packs->emit(id, {{"stage", "error"}, {"message", *err}});
    else
      job.packs->emit(id, {{"stage", "paused"}});
  } else {
    job.packs->emit(id, {{"stage", "error"}, {"message", outcome.error()}});
  }
}

}  // namespace engine_core::packs
