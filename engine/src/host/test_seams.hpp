#pragma once
// Outside servers the test executable points the engine at, set before it starts. The
// engine users run sets none and reaches the real servers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvelle_engine::test_seams {

struct Overrides {
  // "scheme://host:port" serving both the model catalog and the runtime's release archive.
  std::optional<std::string> release_server;
  // How long the runtime download may go without a byte.
  std::optional<std::chrono::milliseconds> download_stall;
  // The first wait before a pack download is tried again (then doubled).
  std::optional<std::chrono::milliseconds> pack_retry;
  // How long a cloud-backup upload may go without progress.
  std::optional<std::chrono::milliseconds> backup_stall;
  // How often a studio job asks the cloud how it is doing (image, video and 3D alike).
  std::optional<std::chrono::milliseconds> studio_poll;
  // The connected-apps gateway's listening port, so test engines run side by side.
  std::optional<std::uint16_t> gateway_port;
  // Every pause of the Telegram poller.
  std::optional<std::chrono::milliseconds> telegram_pause;
  // The consent watcher's tick.
  std::optional<std::chrono::milliseconds> gateway_tick;
  // One step of the phone link's retry pauses.
  std::optional<std::chrono::milliseconds> phone_step;
  // The Airdock scheduler's tick.
  std::optional<std::chrono::milliseconds> airdock_tick;
  // No Airdock scheduler: queued flights stay queued, for tests of the queue itself.
  bool airdock_hold = false;
};

void set(Overrides overrides);
Overrides get();

}  // namespace zorvelle_engine::test_seams
