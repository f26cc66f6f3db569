#pragma once
// Downloading, checking and unpacking one pack: every planned file with resume through
// Range, its SHA-256, retries with back-off, then the archives unpacked by bsdtar.
// Progress goes out as "pack.install" events through the pack manager.
#include <engine_core/packs/packs.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine_core::packs {

inline constexpr std::string_view kDownloadPurpose = "Image pack download";

struct InstallSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // No overall limit (files run to gigabytes), but a server that stops sending fails the
  // attempt instead of holding the one install slot for good.
  std::chrono::milliseconds read_stall{60'000};
  std::chrono::milliseconds first_retry{2'000};  // then doubled: 2, 4, 8 s
  std::chrono::milliseconds progress_interval{250};
};

// SHA-256 of the file's content as 64 lower-case hex digits, read in 8 KiB blocks on the
// blocking pool; the file system's error text when it cannot be opened or read.
boost::asio::awaitable<std::expected<std::string, std::string>> sha256_file(std::filesystem::path path);
// The same, on the calling thread.
std::expected<std::string, std::string> sha256_file_blocking(const std::filesystem::path& path);
// The same for a file already open, from its start, whatever the descriptor's position (which
// it leaves as it was).
std::expected<std::string, std::string> sha256_fd_blocking(int fd);

// Unpacks `archive` into folder/name through folder/name.staging, keeping an earlier
// folder as name.old until the new one is in place. The archive itself stays.
boost::asio::awaitable<std::expected<void, std::string>> unpack(std::optional<std::uint32_t> strip,
                                                                std::filesystem::path archive,
                                                                std::filesystem::path folder,
                                                                std::string name);

struct InstallJob {
  std::shared_ptr<Packs> packs;
  const Item* item = nullptr;          // an item of packs->manifest()
  std::optional<std::string> variant;  // none for tool packs
  std::vector<PlanEntry> plan;
  std::shared_ptr<CancelFlag> cancel;
  InstallSettings settings;
};

// The install's body: success, or the failure text ("paused" when the flag stopped it).
boost::asio::awaitable<std::expected<void, std::string>> run_install(const InstallJob& job);

// Runs the install to its end, however it ends (an exception too): the running slot is
// emptied first, then "done", "paused" (recorded in packs.json) or "error" goes out.
boost::asio::awaitable<void> install_task(InstallJob job);

}  // namespace engine_core::packs
