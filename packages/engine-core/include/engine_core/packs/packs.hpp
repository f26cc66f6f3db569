#pragma once
// The pack manager: what is installed, which variant an item uses, what a download would
// fetch, how each item stands, the one install that may run at a time, and removal.
#include <engine_core/host/events.hpp>
#include <engine_core/packs/files.hpp>
#include <engine_core/packs/manifest.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::packs {

// "<os>-<arch>" of this build, the key of a tool's variant ("linux-x86_64", "macos-aarch64").
std::string_view platform_key();

struct GpuFacts {
  std::optional<std::string> backend;  // "metal", "cuda" or "vulkan": also the runtime variant key
  std::optional<std::uint64_t> vram_bytes;
  bool operator==(const GpuFacts&) const = default;
};

// Asks a running install to stop. Setting it also wakes a download that waits for bytes.
class CancelFlag {
 public:
  CancelFlag();
  ~CancelFlag();
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void set();
  bool is_set() const { return set_.load(); }
  // Completes once the flag is set (at once when it already is). Cancellable.
  boost::asio::awaitable<void> wait() const;

 private:
  struct Wake;
  std::atomic<bool> set_{false};
  std::unique_ptr<Wake> wake_;
};

struct Running {
  std::string id;
  std::optional<nlohmann::json> progress;  // the last "pack.install" payload for this id
  std::shared_ptr<CancelFlag> cancel;
};

struct PlanEntry {
  fs::path path;
  PackFile file;
};

struct VariantOption {
  std::string id;
  std::string label;
  std::uint64_t bytes = 0;
  bool fits = false;
};

struct PackStatus {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> model;
  std::string summary;
  std::string state;
  std::optional<std::string> variant;
  std::vector<VariantOption> variants;
  std::uint64_t total_bytes = 0;
  std::uint64_t missing_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::string fit;
  std::vector<std::string> depends_on;
  std::vector<std::string> required_by;
  std::optional<License> license;
  bool license_accepted = false;
  std::optional<nlohmann::json> progress;
};

struct Overview {
  std::optional<std::string> backend;
  std::optional<std::uint64_t> vram_bytes;
  std::uint64_t ram_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
  bool legacy_app_running = false;
  std::vector<PackStatus> packs;
};

// The declared key orders.
nlohmann::ordered_json to_json(const VariantOption& option);
nlohmann::ordered_json to_json(const PackStatus& status);
nlohmann::ordered_json to_json(const Overview& overview);

// Where the GPU facts come from; the default asks nvidia-smi once.
using GpuProbe = std::function<boost::asio::awaitable<GpuFacts>()>;
// The first nvidia-smi row: "cuda" with its memory; no row: "vulkan", memory unknown.
boost::asio::awaitable<GpuFacts> probe_gpu();

class Packs : public std::enable_shared_from_this<Packs> {
 public:
  // The shared manager over the built-in manifest (a build whose manifest does not parse
  // cannot start: this throws then).
  static std::shared_ptr<Packs> create(events::EventBus bus, GpuProbe probe = probe_gpu);
  // Over any manifest (tests).
  static std::shared_ptr<Packs> create(events::EventBus bus, Manifest manifest, GpuProbe probe);

  const Manifest& manifest() const { return manifest_; }

  // Computed on first use, then the same copy for the life of the process.
  boost::asio::awaitable<GpuFacts> hardware();
  boost::asio::awaitable<Overview> overview();
  // The overview's blocking part, with the facts given.
  Overview overview_with(const GpuFacts& facts) const;

  PackStatus status(const Item& item, const std::optional<std::string>& backend,
                    std::optional<std::uint64_t> vram_bytes, std::uint64_t ram_bytes, const Saved& saved,
                    const std::optional<std::string>& running_id,
                    std::optional<nlohmann::json> running_progress) const;
  bool installed(const Item& item, std::string_view runtime_variant) const;
  std::optional<std::string> installed_variant(const Item& item) const;
  static std::optional<std::string> default_variant(const Item& item, bool vram_known,
                                                    std::uint64_t vram_bytes);
  static std::vector<PackFile> files_for(const Item& item, const std::optional<std::string>& variant);
  static std::optional<std::vector<PackFile>> tool_files(const Item& item);
  std::vector<PackFile> runtime_files(std::string_view runtime_variant) const;
  bool runtime_installed(std::string_view runtime_variant) const;
  std::vector<PlanEntry> plan(const Item& item, const std::optional<std::string>& variant,
                              std::string_view runtime_variant) const;

  // Publishes "pack.install" with `data` merged over {"id"}; keeps it as the running progress.
  void emit(std::string_view id, const nlohmann::json& data);
  // Fails with "This pack is not installing." unless `id` is the running install.
  std::expected<void, std::string> pause(std::string_view id);
  // Asks the running install to stop and records it as paused (an existing entry stays).
  void shutdown();
  static void remove_files(const Item& item);

  // Fills the running slot with `id` and a new flag, or fails with "{} is installing. Wait
  // for it or pause it first.".
  std::expected<std::shared_ptr<CancelFlag>, std::string> start(std::string_view id);
  // Empties the slot when it still holds this install.
  void finish(const std::shared_ptr<CancelFlag>& cancel);
  std::optional<std::string> running_id() const;

  // Every change of packs.json goes through here: load, change, store under one lock, so
  // two changes never lose each other's work. Taken after the slot's lock, never before.
  // Nothing, or why the change could not be saved (packs.json then stays as it was).
  std::optional<std::string> update_saved(const std::function<void(Saved&)>& change);
  // packs.json as it reads, with what removals took off it and could not write yet.
  Saved saved() const;

  // What a removal did: the removed ids, and why packs.json could not be written when it
  // could not (the removed packs then leave it with the next change).
  struct Removal {
    std::vector<std::string> ids;
    std::optional<std::string> unsaved;
  };
  // Takes `id` off the disk with its direct dependants; the removed ids, each also
  // published as "pack.removed".
  boost::asio::awaitable<std::expected<Removal, std::string>> remove(std::string id);
  // The removal's blocking part, with the GPU back-end given; publishes nothing.
  std::expected<Removal, std::string> remove_with(std::string_view id, std::string_view backend);

 private:
  Packs(events::EventBus bus, Manifest manifest, GpuProbe probe);
  void plan_into(const Item& item, const std::optional<std::string>& variant,
                 std::string_view runtime_variant, std::vector<PlanEntry>& out,
                 std::vector<std::string>& visited) const;

  Manifest manifest_;
  events::EventBus bus_;
  GpuProbe probe_;

  mutable std::mutex running_mu_;
  std::optional<Running> running_;

  mutable std::mutex saved_mu_;
  // Removed packs whose "paused" entries packs.json still holds: its write failed.
  std::set<std::string> unpaused_;

  struct FactsCell;
  std::shared_ptr<FactsCell> facts_;
};

}  // namespace engine_core::packs
