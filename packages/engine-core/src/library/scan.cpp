// The scan: one item per studio output, brand kit, Tinkery app and registered file. Records
// that do not read, or whose id breaks the id rule, are skipped without a word.
#include <engine_core/common/text.hpp>
#include <engine_core/library/library.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace engine_core::library {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// The data root as the system resolves it, so links inside the tree can be told from links
// that lead out of it. Resolved once, when the first link is met.
class Tree {
 public:
  explicit Tree(const fs::path& root) : root_(root) {}

  bool holds(const fs::path& p) const {
    if (!resolved_) {
      resolved_ = true;
      if (char* r = ::realpath(root_.c_str(), nullptr)) {
        real_ = r;
        std::free(r);
        if (!real_.ends_with('/')) real_ += '/';
      }
    }
    if (real_.empty()) return false;
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return false;
    std::string target(r);
    std::free(r);
    return target.starts_with(real_);
  }

 private:
  fs::path root_;
  mutable bool resolved_ = false;
  mutable std::string real_;
};

struct Found {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// A regular file, through a link only when the link stays inside the tree.
std::optional<Found> regular_file(const fs::path& p, const Tree& tree) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !tree.holds(p)) return std::nullopt;
  } else if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return Found{static_cast<std::uint64_t>(st.st_size), mtime_ms(st)};
}

std::uint64_t size_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Calls `on_entry(entry)` for each entry of `folder` in listing order, leaving out links that
// lead out of the tree; an unreadable folder or entry contributes nothing.
template <class F>
void each_entry(const fs::path& folder, const Tree& tree, F&& on_entry) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec) && !tree.holds(entry.path())) continue;
    if (type_ec) continue;
    on_entry(entry);
  }
}

// The records of a folder: files named X.json, with X.json read as an object.
template <class F>
void each_record(const fs::path& folder, const Tree& tree, F&& on_record) {
  each_entry(folder, tree, [&](const fs::directory_entry& entry) {
    if (entry.path().extension() != ".json") return;
    on_record(entry.path());
  });
}

// The record's `id` when it is a text that may follow "<kind>:".
const std::string* record_id(const json& rec) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find("id");
  if (it == rec.end() || !it->is_string()) return nullptr;
  const auto& id = it->get_ref<const std::string&>();
  return valid_id_rest(id) ? &id : nullptr;
}

const json& at_key(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The listed keys as they are, null for each missing one: the key set is fixed per source.
json pick(const json& rec, std::initializer_list<const char*> keys) {
  json meta = json::object();
  for (const char* k : keys) meta[k] = at_key(rec, k);
  return meta;
}

std::uint64_t created_at(const json& rec, std::uint64_t fallback) {
  const auto& v = at_key(rec, "createdAt");
  if (v.is_string())
    if (auto t = parse_time(v.get_ref<const std::string&>())) return *t;
  return fallback;
}

bool nonempty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// The title of a picture or video: its message, else its prompt, else the kind's word.
std::string media_title(const json& rec, std::string_view fallback) {
  const auto& message = at_key(rec, "message");
  if (nonempty_text(message)) return clip(message.get_ref<const std::string&>(), 90);
  const auto& prompt = at_key(rec, "prompt");
  if (prompt.is_string()) return clip(prompt.get_ref<const std::string&>(), 90);
  return std::string(fallback);
}

fs::path with_ext(fs::path p, const char* ext) { return p.replace_extension(ext); }

void scan_pictures(const fs::path& root, const Tree& tree, std::vector<Item>& out) {
  for (const auto& folder : subfolders(root / "images", root)) {
    each_record(folder, tree, [&](const fs::path& rec_path) {
      auto png = with_ext(rec_path, ".png");
      auto found = regular_file(png, tree);
      if (!found) return;
      auto rec = read_json(rec_path);
      if (!rec) return;
      auto id = record_id(*rec);
      if (!id) return;
      const auto& parent = at_key(*rec, "parentId");
      const auto& refs = at_key(*rec, "refs");
      const auto& imported = at_key(*rec, "imported");
      Item item;
      item.id = "image:" + *id;
      item.kind = Kind::image;
      item.title = media_title(*rec, "Image");
      const auto& app = at_key(*rec, "app");
      item.source_app =
          app.is_string() && app.get_ref<const std::string&>() == "airdock" ? "airdock" : "studio";
      item.created_at = created_at(*rec, found->modified);
      item.path = png.native();
      item.mime = "image/png";
      item.size = found->size;
      item.has_preview = true;
      item.preview = PreviewFile{png.native(), "image/png"};
      item.meta = pick(*rec, {"prompt", "width", "height", "model", "parentId"});
      item.meta["edit"] = parent.is_string() || (refs.is_array() && !refs.empty());
      item.meta["imported"] = imported.is_boolean() ? imported.get<bool>() : false;
      out.push_back(std::move(item));
    });
  }
}

void scan_videos(const fs::path& root, const Tree& tree, std::vector<Item>& out) {
  for (const auto& folder : subfolders(root / "videos", root)) {
    each_record(folder, tree, [&](const fs::path& rec_path) {
      auto file = with_ext(rec_path, ".webm");
      const char* mime = "video/webm";
      auto found = regular_file(file, tree);
      if (!found) {
        file = with_ext(rec_path, ".mp4");
        mime = "video/mp4";
        found = regular_file(file, tree);
      }
      if (!found) return;
      auto rec = read_json(rec_path);
      if (!rec) return;
      auto id = record_id(*rec);
      if (!id) return;
      Item item;
      item.id = "video:" + *id;
      item.kind = Kind::video;
      item.title = media_title(*rec, "Video");
      item.source_app = "studio";
      item.created_at = created_at(*rec, found->modified);
      item.path = file.native();
      item.mime = mime;
      item.size = found->size;
      auto poster = with_ext(rec_path, ".png");
      if (regular_file(poster, tree)) {
        item.has_preview = true;
        item.preview = PreviewFile{poster.native(), "image/png"};
      }
      item.meta =
          pick(*rec, {"prompt", "width", "height", "model", "frames", "fps", "audio", "sourceImageId"});
      out.push_back(std::move(item));
    });
  }
}

std::optional<DataUrl> data_url_at(const json& obj, const char* key) {
  const auto& v = at_key(obj, key);
  if (!v.is_string()) return std::nullopt;
  return parse_data_url(v.get_ref<const std::string&>());
}

// The brand's logo as picture bytes: an svg text, else the logo's data URL, else the favicon.
std::optional<DataUrl> brand_preview(const json& rec) {
  const auto& logo = at_key(rec, "logo");
  if (logo.is_object()) {
    const auto& kind = at_key(logo, "kind");
    if (kind.is_string() && kind.get_ref<const std::string&>() == "svg") {
      const auto& svg = at_key(logo, "svg");
      if (svg.is_string()) return DataUrl{svg.get<std::string>(), "image/svg+xml"};
    } else if (auto url = data_url_at(logo, "dataUrl")) {
      return url;
    }
  }
  return data_url_at(rec, "favicon");
}

void scan_brands(const fs::path& root, const Tree& tree, std::vector<Item>& out) {
  each_record(root / "design-systems", tree, [&](const fs::path& rec_path) {
    auto rec = read_json(rec_path);
    if (!rec) return;
    auto id = record_id(*rec);
    if (!id) return;
    struct stat st {};
    bool has_status = ::stat(rec_path.c_str(), &st) == 0;
    Item item;
    item.id = "brand:" + *id;
    item.kind = Kind::brand;
    const auto& name = at_key(*rec, "name");
    item.title = clip(name.is_string() ? name.get_ref<const std::string&>() : *id, 90);
    item.source_app = "studio";
    item.created_at = created_at(*rec, has_status ? mtime_ms(st) : 0);
    item.path = rec_path.native();
    item.mime = "application/json";
    item.size = has_status ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (auto logo = brand_preview(*rec)) {
      item.has_preview = true;
      item.preview =
          PreviewBytes{std::make_shared<const std::string>(std::move(logo->bytes)), std::move(logo->mime)};
    }
    item.meta = pick(*rec, {"url", "description", "colors", "updatedAt"});
    out.push_back(std::move(item));
  });
}

void scan_apps(const fs::path& root, const Tree& tree, std::vector<Item>& out) {
  each_entry(root / "tinkery" / "apps", tree, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().native();
    if (!valid_id_rest(name)) return;  // also refuses names that are not UTF-8
    auto folder = entry.path();
    auto manifest_path = folder / "zorvelle.app.json";
    struct stat st {};
    if (::lstat(manifest_path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode) && !tree.holds(manifest_path)) return;
    auto manifest = read_json(manifest_path);
    if (!manifest) return;
    Item item;
    item.id = "app:" + name;
    item.kind = Kind::app;
    const auto& title = at_key(*manifest, "name");
    item.title = clip(title.is_string() ? title.get_ref<const std::string&>() : name, 90);
    item.source_app = "tinkery";
    const auto& created = at_key(*manifest, "createdAt");
    if (created.is_number_unsigned())
      item.created_at = created.get<std::uint64_t>();
    else if (created.is_number_integer() && created.get<std::int64_t>() == 0)
      item.created_at = 0;
    else
      item.created_at = modified_ms(manifest_path);
    item.path = folder.native();
    auto icon = folder / "app" / "icon.svg";
    if (regular_file(icon, tree)) {
      item.has_preview = true;
      item.preview = PreviewFile{icon.native(), "image/svg+xml"};
    }
    item.meta = pick(*manifest, {"description", "prompt", "version"});
    out.push_back(std::move(item));
  });
}

}  // namespace

std::uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? mtime_ms(st) : 0;
}

std::vector<fs::path> subfolders(const fs::path& folder, const fs::path& tree_root) {
  Tree tree(tree_root);
  std::vector<fs::path> out;
  each_entry(folder, tree, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_directory(ec) && !ec) out.push_back(entry.path());
  });
  return out;
}

void scan_studio(const fs::path& root, std::vector<Item>& out, std::string_view folder, Kind kind) {
  Tree tree(root);
  each_record(root / "studio" / folder, tree, [&](const fs::path& rec_path) {
    auto rec = read_json(rec_path);
    if (!rec) return;
    auto id = record_id(*rec);
    if (!id) return;

    fs::path file;
    std::string mime;
    std::optional<Found> found;
    const char* own_ext = kind == Kind::voice    ? ".mp3"
                          : kind == Kind::motion ? ".mp4"
                          : kind == Kind::model  ? ".glb"
                                                 : nullptr;
    const char* own_mime = kind == Kind::voice    ? "audio/mpeg"
                           : kind == Kind::motion ? "video/mp4"
                                                  : "model/gltf-binary";
    if (own_ext) {
      file = with_ext(rec_path, own_ext);
      mime = own_mime;
      found = regular_file(file, tree);
    }
    auto png = with_ext(rec_path, ".png");
    auto png_found = regular_file(png, tree);
    if (!found && png_found) {
      file = png;
      mime = "image/png";
      found = png_found;
    }
    if (!found) {
      file = rec_path;
      mime = "application/json";
    }

    Item item;
    item.id = std::string(kind_name(kind)) + ":" + *id;
    item.kind = kind;
    const auto& title = at_key(*rec, "title");
    if (title.is_string() && !text::trim(title.get_ref<const std::string&>()).empty()) {
      item.title = clip(title.get_ref<const std::string&>(), 90);
    } else {
      item.title = kind == Kind::model    ? "3D model"
                   : kind == Kind::motion ? "Motion video"
                   : kind == Kind::voice  ? "Voice-over"
                                          : "Design";
    }
    item.source_app = "studio";
    item.created_at = created_at(*rec, modified_ms(rec_path));
    item.size = found ? found->size : size_of(file);
    item.path = file.native();
    item.mime = std::move(mime);
    if (png_found) {
      item.has_preview = true;
      item.preview = PreviewFile{png.native(), "image/png"};
    }
    item.meta = pick(*rec, {"updatedAt", "placementId", "brandId", "width", "height", "duration", "aspect",
                            "peaks", "voiceName"});
    const auto& text_v = at_key(*rec, "text");
    item.meta["text"] =
        text_v.is_string() ? json(clip(text_v.get_ref<const std::string&>(), 160)) : json(nullptr);
    out.push_back(std::move(item));
  });
}

std::vector<Item> Library::scan() const {
  std::vector<Item> items;
  Tree tree(root_);
  scan_pictures(root_, tree, items);
  scan_videos(root_, tree, items);
  scan_brands(root_, tree, items);
  scan_apps(root_, tree, items);
  scan_studio(root_, items, "designs", Kind::design);
  scan_studio(root_, items, "motion", Kind::motion);
  scan_studio(root_, items, "voices", Kind::voice);
  scan_studio(root_, items, "models", Kind::model);
  scan_registered(items);
  attach_links(items);
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.created_at > b.created_at; });
  return items;
}

void Library::scan_registered(std::vector<Item>& out) const {
  std::lock_guard lock(index_mu_);
  for (const auto& r : index_.registered) {
    struct stat st {};
    if (r.path.find('\0') != std::string::npos || ::stat(r.path.c_str(), &st) != 0) continue;
    Item item;
    item.id = "file:" + r.id;
    item.kind = Kind::file;
    item.title = r.title;
    item.source_app = r.source_app;
    item.created_at = r.created_at;
    item.path = r.path;
    item.mime = mime_for(r.path);
    item.size = static_cast<std::uint64_t>(st.st_size);
    struct stat pst {};
    if (r.preview_path && r.preview_path->find('\0') == std::string::npos &&
        ::stat(r.preview_path->c_str(), &pst) == 0 && S_ISREG(pst.st_mode)) {
      item.preview = PreviewFile{*r.preview_path, mime_for(*r.preview_path).value_or("image/png")};
    } else if (item.mime && item.mime->starts_with("image/")) {
      item.preview = PreviewFile{r.path, *item.mime};
    }
    item.has_preview = item.preview.index() != 0;
    item.meta = r.meta;
    out.push_back(std::move(item));
  }
}

void Library::attach_links(std::vector<Item>& items) const {
  std::lock_guard lock(index_mu_);
  if (index_.links.empty()) return;
  for (auto& item : items)
    if (auto it = index_.links.find(item.id); it != index_.links.end()) item.links = it->second;
}

}  // namespace engine_core::library
