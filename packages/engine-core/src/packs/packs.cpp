/*
 * Keeps the pack catalogue state for one manifest: which files make up each item, whether they are
 * installed, what an install must download, and the status the UI shows. Packs allows one install
 * at a time through the running_ slot under running_mu_. start claims the slot with a fresh
 * CancelFlag, emit records progress in it, pause and shutdown set the flag, and finish frees it.
 * Saved state goes through update_saved and saved under saved_mu_, with unpaused_ hiding the
 * pauses of removed packs until a write succeeds. GPU facts are probed once and cached, and
 * overview and remove run their file work on a blocking pool.
 */
#include <engine_core/packs/packs.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/hardware/hardware.hpp>
#include <engine_core/host/paths.hpp>
#include <io/async_mutex.hpp>
#include <io/blocking.hpp>
#include <io/notify.hpp>
#include <platform/memory.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace engine_core::packs {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kRuntimeId = "sd-runtime";

// Uses 1024-based units; 8589934592 bytes gives 8.0.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

std::uint64_t sum_bytes(const std::vector<PackFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.bytes;
  return n;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // A missing or unreadable file counts as 0 bytes.
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool depends_on(const Item& item, std::string_view id) {
  return std::find(item.depends_on.begin(), item.depends_on.end(), id) != item.depends_on.end();
}

bool variant_fits(const Variant& v, bool vram_known, std::uint64_t vram_bytes) {
  // A variant without minVramGb always fits; one with a limit fits only when VRAM is known and is
  // at least that many GiB.
  return !v.min_vram_gb || (vram_known && gib(vram_bytes) >= *v.min_vram_gb);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json();
}

template <class T>
nlohmann::ordered_json optional_number(const std::optional<T>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json();
}

}  // namespace

// Joins the OS and CPU names at compile time, e.g. "linux-x86_64"; tool_files uses this key to
// pick a tool's variant.
std::string_view platform_key() {
#if defined(__APPLE__)
#define ZORVELLE_OS "macos"
#elif defined(_WIN32)
#define ZORVELLE_OS "windows"
#else
#define ZORVELLE_OS "linux"
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
#define ZORVELLE_ARCH "aarch64"
#elif defined(__x86_64__) || defined(_M_X64)
#define ZORVELLE_ARCH "x86_64"
#else
#define ZORVELLE_ARCH "unknown"
#endif
  return ZORVELLE_OS "-" ZORVELLE_ARCH;
#undef ZORVELLE_OS
#undef ZORVELLE_ARCH
}

// ---- cancel flag ----

struct CancelFlag::Wake {
  io::Notify notify;
};

CancelFlag::CancelFlag() : wake_(std::make_unique<Wake>()) {}
CancelFlag::~CancelFlag() = default;

void CancelFlag::set() {
  // The store comes before the notify, so a woken waiter sees the flag.
  set_.store(true);
  // One permit is kept when nobody waits yet, so a download that starts waiting later wakes too.
  wake_->notify.notify_one();
}

boost::asio::awaitable<void> CancelFlag::wait() const {
  // An already-set flag returns at once without taking the permit.
  if (is_set()) co_return;
  co_await wake_->notify.wait();
}

// ---- JSON ----

nlohmann::ordered_json to_json(const VariantOption& o) {
  nlohmann::ordered_json j;
  j["id"] = o.id;
  j["label"] = o.label;
  j["bytes"] = o.bytes;
  j["fits"] = o.fits;
  return j;
}

nlohmann::ordered_json to_json(const PackStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["name"] = s.name;
  j["model"] = optional_text(s.model);
  j["summary"] = s.summary;
  j["state"] = s.state;
  j["variant"] = optional_text(s.variant);
  auto variants = nlohmann::ordered_json::array();
  for (const auto& v : s.variants) variants.push_back(to_json(v));
  j["variants"] = std::move(variants);
  j["totalBytes"] = s.total_bytes;
  j["missingBytes"] = s.missing_bytes;
  j["diskBytes"] = s.disk_bytes;
  j["fit"] = s.fit;
  j["dependsOn"] = s.depends_on;
  j["requiredBy"] = s.required_by;
  if (s.license) {
    nlohmann::ordered_json l;
    l["name"] = s.license->name;
    l["url"] = s.license->url;
    l["text"] = s.license->text;
    j["license"] = std::move(l);
  } else {
    j["license"] = nullptr;
  }
  j["licenseAccepted"] = s.license_accepted;
  // Dumping and parsing turns the json progress into ordered_json.
  j["progress"] = s.progress ? nlohmann::ordered_json::parse(s.progress->dump()) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json to_json(const Overview& o) {
  nlohmann::ordered_json j;
  j["backend"] = optional_text(o.backend);
  j["vramBytes"] = optional_number(o.vram_bytes);
  j["ramBytes"] = o.ram_bytes;
  j["freeBytes"] = optional_number(o.free_bytes);
  j["legacyAppRunning"] = o.legacy_app_running;
  auto packs = nlohmann::ordered_json::array();
  for (const auto& p : o.packs) packs.push_back(to_json(p));
  j["packs"] = std::move(packs);
  return j;
}

// ---- GPU facts ----

boost::asio::awaitable<GpuFacts> probe_gpu() {
  // Any NVIDIA row means CUDA with the first GPU's total memory; no rows means Vulkan with VRAM
  // unknown.
  auto rows = co_await hardware::nvidia_usage();
  if (rows.empty()) co_return GpuFacts{std::string("vulkan"), std::nullopt};
  co_return GpuFacts{std::string("cuda"), rows.front().total};
}

struct Packs::FactsCell {
  io::AsyncMutex fill;  // the first caller computes; the others wait for it
  std::mutex mu;
  std::optional<GpuFacts> facts;
};

Packs::Packs(events::EventBus bus, Manifest manifest, GpuProbe probe)
    : manifest_(std::move(manifest)),
      bus_(std::move(bus)),
      probe_(std::move(probe)),
      facts_(std::make_shared<FactsCell>()) {}

std::shared_ptr<Packs> Packs::create(events::EventBus bus, GpuProbe probe) {
  return create(std::move(bus), Manifest::embedded(), std::move(probe));
}

std::shared_ptr<Packs> Packs::create(events::EventBus bus, Manifest manifest, GpuProbe probe) {
  return std::shared_ptr<Packs>(new Packs(std::move(bus), std::move(manifest), std::move(probe)));
}

boost::asio::awaitable<GpuFacts> Packs::hardware() {
  // The cell is copied as a shared_ptr so it stays alive across the suspensions.
  auto cell = facts_;
  {
    std::lock_guard g(cell->mu);
    if (cell->facts) co_return *cell->facts;
  }
  auto guard = co_await cell->fill.lock();
  {
    std::lock_guard g(cell->mu);
    // Checked again after locking because another caller may have filled it during the wait.
    if (cell->facts) co_return *cell->facts;
  }
  // probe_ runs with fill held but mu released, so callers that find facts already filled are not
  // held up.
  auto facts = co_await probe_();
  std::lock_guard g(cell->mu);
  cell->facts = facts;
  co_return facts;
}

// ---- files and variants ----

std::optional<std::vector<PackFile>> Packs::tool_files(const Item& item) {
  // A tool with no variant for this platform gives nullopt; otherwise it gets the shared files
  // plus the platform's.
  auto it = item.variants.find(std::string(platform_key()));
  if (it == item.variants.end()) return std::nullopt;
  auto files = item.files;
  files.insert(files.end(), it->second.files.begin(), it->second.files.end());
  return files;
}

std::vector<PackFile> Packs::files_for(const Item& item, const std::optional<std::string>& variant) {
  auto files = item.files;
  // An unknown variant name adds nothing, leaving only the shared files.
  if (variant) {
    if (auto it = item.variants.find(*variant); it != item.variants.end())
      files.insert(files.end(), it->second.files.begin(), it->second.files.end());
  }
  return files;
}

// Empty when the runtime item or the named variant is missing.
std::vector<PackFile> Packs::runtime_files(std::string_view runtime_variant) const {
  const auto* rt = manifest_.item(kRuntimeId);
  if (!rt) return {};
  auto it = rt->variants.find(std::string(runtime_variant));
  if (it == rt->variants.end()) return {};
  return it->second.files;
}

bool Packs::runtime_installed(std::string_view runtime_variant) const {
  const auto* rt = manifest_.item(kRuntimeId);
  if (!rt) return false;
  auto dir = item_dir(*rt);
  for (const auto& f : runtime_files(runtime_variant)) {
    // Only archives are checked, by looking for a binary in their unpacked folder to depth 3; with
    // no such files the runtime counts as installed.
    if (!f.extract) continue;
    if (!find_binary(dir / *f.extract, 3)) return false;
  }
  return true;
}

std::optional<std::string> Packs::installed_variant(const Item& item) const {
  if (item.variants.empty()) return std::nullopt;
  auto dir = item_dir(item);
  // A pack.json in the item folder naming a known variant wins; otherwise it takes the first
  // variant in key order whose files all verify.
  if (auto text = engine_core::files::read_regular(dir / "pack.json", 64 * 1024)) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      auto v = doc.find("variant");
      if (v != doc.end() && v->is_string() && item.variants.contains(v->get<std::string>()))
        return v->get<std::string>();
    }
  }
  for (const auto& [key, variant] : item.variants) {
    bool all = std::all_of(variant.files.begin(), variant.files.end(), [&](const PackFile& f) {
      auto p = f.subdir ? dir / *f.subdir / f.name : dir / f.name;
      return is_verified(p, f);
    });
    if (all) return key;
  }
  return std::nullopt;
}

std::optional<std::string> Packs::default_variant(const Item& item, bool vram_known,
                                                  std::uint64_t vram_bytes) {
  if (item.variants.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> fitting;
  for (const auto& [key, v] : item.variants)
    if (variant_fits(v, vram_known, vram_bytes)) fitting.emplace_back(key, sum_bytes(v.files));
  // When nothing fits, the first variant in key order is returned anyway.
  if (fitting.empty()) return item.variants.begin()->first;
  // The stable sort by total bytes keeps key order among equal sizes, so the last entry is the
  // largest fitting variant; e.g. a=2 GB and b=4 GB fit while c needs 12 GiB on an 8 GiB card,
  // giving b.
  std::stable_sort(fitting.begin(), fitting.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return fitting.back().first;
}

bool Packs::installed(const Item& item, std::string_view runtime_variant) const {
  if (item.kind == "runtime") return runtime_installed(runtime_variant);
  if (item.kind == "tool") {
    auto files = tool_files(item);
    if (!files) return false;
    return std::all_of(files->begin(), files->end(), [&](const PackFile& f) { return file_done(item, f); });
  }
  auto variant = installed_variant(item);
  // An item with variants but no installed variant is not installed.
  if (!item.variants.empty() && !variant) return false;
  auto files = files_for(item, variant);
  return std::all_of(files.begin(), files.end(),
                     [&](const PackFile& f) { return is_verified(file_path(item, f), f); });
}

std::vector<PlanEntry> Packs::plan(const Item& item, const std::optional<std::string>& variant,
                                   std::string_view runtime_variant) const {
  std::vector<PlanEntry> out;
  std::vector<std::string> visited;
  plan_into(item, variant, runtime_variant, out, visited);
  return out;
}

// Depth-first: visited stops repeats and cycles, and each dependency is added before the item,
// using the dependency's installed variant.
void Packs::plan_into(const Item& item, const std::optional<std::string>& variant,
                      std::string_view runtime_variant, std::vector<PlanEntry>& out,
                      std::vector<std::string>& visited) const {
  if (std::find(visited.begin(), visited.end(), item.id) != visited.end()) return;
  visited.push_back(item.id);
  for (const auto& dep : item.depends_on) {
    if (const auto* d = manifest_.item(dep))
      plan_into(*d, installed_variant(*d), runtime_variant, out, visited);
  }
  if (item.kind == "runtime") {
    // An installed runtime adds nothing; otherwise every runtime file goes under the runtime
    // folder by its plain name.
    if (runtime_installed(runtime_variant)) return;
    auto dir = item_dir(item);
    for (const auto& f : runtime_files(runtime_variant)) out.push_back({dir / f.name, f});
  } else if (item.kind == "tool") {
    auto files = tool_files(item);
    if (!files) return;
    for (const auto& f : *files)
      if (!file_done(item, f)) out.push_back({file_path(item, f), f});
  } else {
    // Other kinds list every file, verified or not; attempt skips the verified ones.
    for (const auto& f : files_for(item, variant)) out.push_back({file_path(item, f), f});
  }
}

// ---- status ----

PackStatus Packs::status(const Item& item, const std::optional<std::string>& backend,
                         std::optional<std::uint64_t> vram_bytes, std::uint64_t ram_bytes, const Saved& saved,
                         const std::optional<std::string>& running_id,
                         std::optional<nlohmann::json> running_progress) const {
  PackStatus s;
  s.id = item.id;
  s.kind = item.kind;
  s.name = item.name;
  s.model = item.model;
  s.summary = item.summary;
  s.depends_on = item.depends_on;
  s.license = item.license;
  const bool is_running = running_id && *running_id == item.id;
  const bool is_tool = item.kind == "tool";
  const bool is_runtime = item.kind == "runtime";

  if (backend) {
    // required_by lists only dependents that are installed, and only when a backend is known.
    for (const auto& other : manifest_.items)
      if (depends_on(other, item.id) && installed(other, *backend)) s.required_by.push_back(other.id);
  }
  if (!is_runtime && !is_tool) {
    for (const auto& [key, v] : item.variants)
      s.variants.push_back({key, v.label.value_or(key), sum_bytes(v.files),
                            variant_fits(v, vram_bytes.has_value(), vram_bytes.value_or(0))});
  }
  const bool paused = saved.paused.contains(item.id);

  // Without a backend, only tools can be installed; every other item is reported unsupported.
  if (!backend && !is_tool) {
    s.state = "unsupported";
    s.fit = "unsupported";
    return s;
  }

  if (is_tool) {
    auto files = tool_files(item);
    if (!files) {
      s.state = "unsupported";
      s.fit = "unsupported";
    } else {
      // Tools ignore the runtime variant, so an empty one is passed.
      bool done = installed(item, "");
      s.total_bytes = sum_bytes(*files);
      if (!done) {
        for (const auto& f : *files) {
          if (file_done(item, f)) continue;
          auto have = part_len(file_path(item, f));
          // Only what the part file has not covered counts as missing; e.g. a 100 MB file with a
          // 30 MB part adds 70 MB.
          s.missing_bytes += f.bytes > have ? f.bytes - have : 0;
        }
      }
      // Clamped so disk_bytes cannot wrap when missing exceeds total.
      s.disk_bytes = s.total_bytes - std::min(s.total_bytes, s.missing_bytes);
      // Precedence: running, then installed, paused, partial, not installed.
      s.state = is_running                       ? "installing"
                : done                           ? "installed"
                : paused                         ? "paused"
                : any_file_started(item, *files) ? "partial"
                                                 : "not_installed";
      s.fit = "good";
    }
  } else {
    const bool done = installed(item, *backend);
    std::optional<std::string> variant;
    if (!is_runtime) {
      variant = installed_variant(item);
      // Variant choice: the installed one, then the one saved with a pause if the manifest still
      // has it, then the default.
      if (!variant) {
        if (auto it = saved.paused.find(item.id);
            it != saved.paused.end() && it->second && item.variants.contains(*it->second))
          variant = it->second;
      }
      if (!variant) variant = default_variant(item, vram_bytes.has_value(), vram_bytes.value_or(0));
    }
    s.variant = variant;
    // Totals come from the plan, so they include the files of dependencies that are not installed.
    auto entries = plan(item, variant, *backend);
    for (const auto& e : entries) s.total_bytes += e.file.bytes;
    if (!done) {
      for (const auto& e : entries) {
        if (is_verified(e.path, e.file)) continue;
        auto have = part_len(e.path);
        s.missing_bytes += e.file.bytes > have ? e.file.bytes - have : 0;
      }
    }
    auto own = is_runtime ? runtime_files(*backend) : files_for(item, variant);
    bool started = false;
    for (const auto& f : own) {
      auto p = file_path(item, f);
      auto part = part_len(p);
      // disk_bytes counts the item's own final and part files; runtime files are left out.
      if (!is_runtime) s.disk_bytes += size_of(p) + part;
      if (part > 0 || is_verified(p, f)) started = true;
    }
    s.state = is_running ? "installing"
              : done     ? "installed"
              : paused   ? "paused"
              : started  ? "partial"
                         : "not_installed";
    // Fit example with minVramGb 6, goodVramGb 10, minRamGb 16: 4 GiB VRAM is unsupported, 8 GiB
    // is slow, 12 GiB with 32 GiB RAM is good, and 12 GiB with 8 GiB RAM is slow.
    if (!item.requirements) {
      s.fit = "good";
    } else if (!vram_bytes) {
      s.fit = "unknown";
    } else {
      const auto& r = *item.requirements;
      auto vram = gib(*vram_bytes);
      if (vram < r.min_vram_gb)
        s.fit = "unsupported";
      else if (vram >= r.good_vram_gb && gib(ram_bytes) >= r.min_ram_gb)
        s.fit = "good";
      else
        s.fit = "slow";
    }
  }
  if (item.license) {
    auto it = saved.accepted.find(item.id);
    // Acceptance is tied to the license URL, so a changed URL shows the license as not accepted.
    s.license_accepted = it != saved.accepted.end() && it->second == item.license->url;
  }
  if (is_running) s.progress = std::move(running_progress);
  return s;
}

Overview Packs::overview_with(const GpuFacts& facts) const {
  Overview o;
  o.backend = facts.backend;
  o.vram_bytes = facts.vram_bytes;
  o.ram_bytes = platform::system_memory()->read().total;
  auto saved = this->saved();
  std::optional<std::string> id;
  std::optional<nlohmann::json> progress;
  {
    // The running id and progress are copied under the lock, and every status is then built
    // without holding it.
    std::lock_guard g(running_mu_);
    if (running_) {
      id = running_->id;
      progress = running_->progress;
    }
  }
  for (const auto& item : manifest_.items)
    o.packs.push_back(status(item, facts.backend, facts.vram_bytes, o.ram_bytes, saved, id, progress));
  auto location = paths::location();
  // Free space is measured at the Data folder under the chosen location, or at home when none is
  // set.
  o.free_bytes = free_bytes(location ? *location / "Data" : paths::home());
  o.legacy_app_running = legacy_app_running();
  return o;
}

boost::asio::awaitable<Overview> Packs::overview() {
  auto facts = co_await hardware();
  auto self = shared_from_this();
  // The raw pointers stay valid because self and facts live in the coroutine frame until the
  // blocking job returns.
  auto job = [self = self.get(), f = &facts] { return self->overview_with(*f); };
  co_return co_await io::blocking(job);
}

// ---- running slot ----

void Packs::emit(std::string_view id, const nlohmann::json& data) {
  nlohmann::json payload = nlohmann::json::object();
  payload["id"] = id;
  // Data that is not an object adds nothing beyond the id.
  if (data.is_object())
    for (const auto& [k, v] : data.items()) payload[k] = v;
  {
    std::lock_guard g(running_mu_);
    // Kept as the running pack's progress so an overview taken mid-install can show it.
    if (running_ && running_->id == id) running_->progress = payload;
  }
  bus_.emit("pack.install", std::move(payload));
}

// Only sets the flag; install_task notices it, saves the pause and frees the slot.
std::expected<void, std::string> Packs::pause(std::string_view id) {
  std::lock_guard g(running_mu_);
  if (!running_ || running_->id != id) return std::unexpected(std::string("This pack is not installing."));
  running_->cancel->set();
  return {};
}

void Packs::shutdown() {
  std::lock_guard g(running_mu_);
  if (!running_) return;
  // The pause is recorded with no variant, and try_emplace keeps a variant that is already saved;
  // update_saved takes saved_mu_ while running_mu_ is held.
  running_->cancel->set();
  // Stopping: a failure to note the pause leaves the pack to be resumed as a new install.
  (void)update_saved([&](Saved& saved) { saved.paused.try_emplace(running_->id, std::nullopt); });
}

std::expected<std::shared_ptr<CancelFlag>, std::string> Packs::start(std::string_view id) {
  // The same flag is returned to the caller and kept in the slot, and finish compares against it.
  auto cancel = std::make_shared<CancelFlag>();
  std::lock_guard g(running_mu_);
  if (running_) {
    const auto* item = manifest_.item(running_->id);
    return std::unexpected(
        fmt::format("{} is installing. Wait for it or pause it first.", item ? item->name : "Another pack"));
  }
  running_ = Running{std::string(id), std::nullopt, cancel};
  return cancel;
}

void Packs::finish(const std::shared_ptr<CancelFlag>& cancel) {
  std::lock_guard g(running_mu_);
  // A finishing task clears the slot only if it still holds that task's flag.
  if (running_ && running_->cancel == cancel) running_.reset();
}

std::optional<std::string> Packs::running_id() const {
  std::lock_guard g(running_mu_);
  if (!running_) return std::nullopt;
  return running_->id;
}

// Loads the state, drops the pauses of removed packs, applies change and stores the result.
// unpaused_ is cleared only after a good write, so the next change retries a failed one. Returns
// the write error, or nullopt.
std::optional<std::string> Packs::update_saved(const std::function<void(Saved&)>& change) {
  std::lock_guard g(saved_mu_);
  auto saved = load_saved();
  for (const auto& id : unpaused_) saved.paused.erase(id);
  change(saved);
  auto failed = store_saved(saved);
  if (!failed) unpaused_.clear();
  return failed;
}

Saved Packs::saved() const {
  std::lock_guard g(saved_mu_);
  auto saved = load_saved();
  for (const auto& id : unpaused_) saved.paused.erase(id);
  return saved;
}

// ---- removal ----

void Packs::remove_files(const Item& item) {
  // Every shared and variant file set is removed, whichever variant is installed.
  for (const auto& f : item.files) remove_file_set(file_path(item, f));
  for (const auto& [key, v] : item.variants)
    for (const auto& f : v.files) remove_file_set(file_path(item, f));
  auto dir = item_dir(item);
  std::error_code ec;
  if (item.legacy_manifest) fs::remove(dir / "pack.json", ec);
  // fs::remove deletes a folder only when it is empty.
  fs::remove(dir / "models" / "upscalers", ec);
  fs::remove(dir / "models", ec);
  fs::remove(dir, ec);
}

std::expected<Packs::Removal, std::string> Packs::remove_with(std::string_view id, std::string_view backend) {
  using Failure = std::unexpected<std::string>;
  const auto* item = manifest_.item(id);
  if (!item) return Failure("Unknown pack.");
  if (item->kind == "runtime") return Failure("The runtime is removed together with the last pack.");
  {
    std::lock_guard g(running_mu_);
    if (running_ && running_->id == id) return Failure("Pause the install first.");
  }
  if (legacy_app_running()) return Failure("Close the old Zorvelle app first. It uses the same pack files.");

  // Tool folders are first renamed to ".old", so a folder still in use fails here, before any file
  // is deleted.
  if (item->kind == "tool") {
    auto dir = item_dir(*item);
    auto set_aside = [&](const PackFile& f) -> std::expected<void, std::string> {
      if (!f.extract) return {};
      auto target = dir / *f.extract;
      std::error_code ec;
      if (!fs::exists(target, ec)) return {};
      auto old = target;
      old += ".old";
      fs::remove_all(old, ec);
      fs::rename(target, old, ec);
      if (ec)
        return Failure(
            fmt::format("Could not remove {}. Close the apps that use it and try again.", *f.extract));
      fs::remove_all(old, ec);
      return {};
    };
    for (const auto& f : item->files)
      if (auto r = set_aside(f); !r) return Failure(r.error());
    for (const auto& [key, v] : item->variants)
      for (const auto& f : v.files)
        if (auto r = set_aside(f); !r) return Failure(r.error());
  }

  std::vector<std::string> removed;
  // Direct dependents are removed together with the item.
  for (const auto& other : manifest_.items) {
    if (!depends_on(other, id)) continue;
    remove_files(other);
    removed.push_back(other.id);
  }
  remove_files(*item);
  removed.push_back(item->id);

  // The files are gone whatever packs.json says: the removal stands, and a state that could
  // not be written now is written with the next change.
  {
    std::lock_guard g(saved_mu_);
    // The removed ids are hidden from the paused state before the write, so saved() leaves them
    // unpaused even if the write fails.
    unpaused_.insert(removed.begin(), removed.end());
  }
  // The second member carries update_saved's error, if any, while the removal itself still
  // succeeds.
  Removal done{{}, update_saved([](Saved&) {})};

  if (const auto* rt = manifest_.item(kRuntimeId)) {
    auto saved = this->saved();
    bool keep = false;
    for (const auto& other : manifest_.items) {
      if (!depends_on(other, kRuntimeId)) continue;
      // The runtime stays while any dependent is installed for this backend or paused.
      if (installed(other, backend) || saved.paused.contains(other.id)) {
        keep = true;
        break;
      }
    }
    if (!keep) {
      auto dir = item_dir(*rt);
      std::error_code ec;
      if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
        if (ec) return Failure(fmt::format("Could not remove the runtime: {}", ec.message()));
        removed.emplace_back(kRuntimeId);
      }
    }
  }
  done.ids = std::move(removed);
  return done;
}

boost::asio::awaitable<std::expected<Packs::Removal, std::string>> Packs::remove(std::string id) {
  auto facts = co_await hardware();
  // Without a detected backend, the runtime check uses "vulkan".
  auto backend = facts.backend.value_or("vulkan");
  auto self = shared_from_this();
  auto job = [self = self.get(), id = &id, backend = &backend] { return self->remove_with(*id, *backend); };
  auto result = co_await io::blocking(job);
  // One pack.removed event goes out per removed id, including the runtime when it was removed.
  if (result)
    for (const auto& r : result->ids) bus_.emit("pack.removed", {{"id", r}});
  co_return result;
}

}  // namespace engine_core::packs
