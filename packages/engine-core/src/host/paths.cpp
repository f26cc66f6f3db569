#include <http/json.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/text.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace engine_core::paths {

namespace {

struct LocationCache {
  std::shared_mutex mu;
  bool read = false;
  std::optional<fs::path> value;
};

LocationCache& cache() {
  static LocationCache c;
  return c;
}

std::optional<fs::path> read_location_file() {
  auto text = files::read_regular(home() / "location.json", 64 * 1024);
  if (!text) return std::nullopt;
  auto doc = http::parse_json(*text);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("root");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto root = text::trim(it->get_ref<const std::string&>());
  if (root.empty() || root.front() != '/') return std::nullopt;
  return fs::path(std::string(root));
}

}  // namespace

namespace {
// The folder's text, joined as text: every join of a path splits it into parts again, and the
// runtime's folder is asked for on every local chat.
std::string home_text(std::string_view below = {}) {
  const char* base = std::getenv("USERPROFILE");
  if (!base) base = std::getenv("HOME");
  if (!base) base = ".";
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += ".zorvelle";
  out += below;
  return out;
}

// The runtime's folder: below the custom location's data folder, else in the engine's folder.
fs::path runtime_in(const std::optional<fs::path>& root) {
  return root ? *root / "Data" / "runtime" : fs::path(home_text("/engine/runtime"));
}
}  // namespace

fs::path home() { return fs::path(home_text()); }

fs::path engine_dir() { return home() / "engine"; }
fs::path airdock_dir() { return home() / "airdock"; }
fs::path clients_dir() { return engine_dir() / "clients"; }

Layout layout_for(const std::optional<fs::path>& root) {
  if (root) {
    auto data = *root / "Data";
    return {data / "models", data / "packs", runtime_in(root)};
  }
  auto h = home();
  return {h / "models", h / "packs", runtime_in(root)};
}

fs::path models_dir() { return layout_for(location()).models; }
fs::path engine_runtime_dir() { return runtime_in(location()); }

fs::path pack_dir(std::string_view rel) {
  bool belongs =
      rel == "packs" || (rel.size() > 5 && rel.substr(0, 5) == "packs" && (rel[5] == '/' || rel[5] == '\\'));
  if (belongs) {
    if (auto loc = location()) return *loc / "Data" / fs::path(std::string(rel));
  }
  return home() / fs::path(std::string(rel));
}

std::optional<fs::path> location() {
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.read) return c.value;
  }
  auto found = read_location_file();
  std::unique_lock lock(c.mu);
  c.read = true;
  c.value = found;
  return found;
}

std::optional<std::string> set_location(const std::optional<std::string>& root) {
  auto& c = cache();
  auto file = home() / "location.json";
  if (!root) {
    std::error_code ec;
    fs::remove(file, ec);
    std::unique_lock lock(c.mu);
    c.read = true;
    c.value.reset();
    return std::nullopt;
  }
  if (auto err = files::create_dirs(home())) return *err;
  nlohmann::ordered_json doc{{"root", *root}};
  // Written through a temp file and a rename: a crash mid-write must not read back as
  // "no custom location" and strand the moved models.
  if (auto err = files::write_atomic(file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))
    return "Could not save the Zorvelle folder: " + *err;
  std::unique_lock lock(c.mu);
  c.read = true;
  c.value = fs::path(*root);
  return std::nullopt;
}

void reset_location_cache_for_tests() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.read = false;
  c.value.reset();
}

}  // namespace engine_core::paths
