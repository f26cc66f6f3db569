// The scan: one item per studio output, brand kit, Tinkery app and registered file. Records
// that do not read, or whose id breaks the id rule, are skipped without a word.
#include <engine_core/common/text.hpp>
#include <engine_core/library/library.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <utility>

namespace engine_core::library {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A time before the epoch gives 0. Example: 2 s and 345678901 ns give 2000 + 345 = 2345 ms.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// A folder the scan reads and its resolved path: an entry that is not a link resolves to
// that path and its name, so only links cost a lookup. An empty `real` lists nothing.
struct Folder {
  fs::path path;
  // Entry paths in the folder are built from this text. The own-place checks compare against it.
  std::string real;
};

// The folder as a source of items; nothing when it resolves into the engine's own places.
Folder top_folder(const fs::path& p, const OwnPlaces& own) {
  // A folder that does not resolve, or that resolves into the engine's own places, gets an empty
  // `real`. Every later listing or lookup in it then yields nothing.
  auto real = resolved(p);
  if (!real || own.hold(*real)) return Folder{p, {}};
  return Folder{p, std::move(*real)};
}

std::string in_folder(const Folder& folder, const fs::path& p) {
  // Adds no slash when `real` already ends in one, so the root "/" and "a.png" give "/a.png", not
  // "//a.png".
  return folder.real + (folder.real.ends_with('/') ? "" : "/") + p.filename().native();
}

// Where an entry of `folder` leads, links followed, when that is outside the engine's own
// places; nothing otherwise, and nothing for an entry whose status fails.
std::optional<std::string> shown(const fs::path& p, const Folder& folder, const OwnPlaces& own,
                                 struct stat& st) {
  // lstat first so a link can be told apart. For a non-link, `st` then already describes the
  // entry, and callers read its mode and size from it.
  if (folder.real.empty() || ::lstat(p.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> real;
  if (S_ISLNK(st.st_mode)) {
    // Follows the link so `st` describes the target; a dangling link fails here.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    real = resolved(p);
  } else {
    real = in_folder(folder, p);
  }
  // Refused both by the resolved path and by the file's identity, which also catches a hard link
  // whose path looks harmless.
  if (!real || own.hold(*real)) return std::nullopt;
  if (own.hold_file(st, p)) return std::nullopt;
  return real;
}

// Byte size and modification time in milliseconds of a file that was found.
struct Found {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// A regular file of the folder, links followed, outside the engine's own places.
std::optional<Found> regular_file(const fs::path& p, const Folder& folder, const OwnPlaces& own) {
  struct stat st {};
  // The target must be a regular file after links are followed. A folder or device named X.png is
  // passed over.
  if (!shown(p, folder, own, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return Found{static_cast<std::uint64_t>(st.st_size), mtime_ms(st)};
}

std::uint64_t size_of(const fs::path& p) {
  struct stat st {};
  // 0 when the file cannot be stat'ed.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Calls `on_entry(entry, where)` for each entry of `folder` in listing order, `where` being
// the entry as a folder, links followed; entries that lead into the engine's own places are
// left out, and an unreadable folder or entry contributes nothing.
template <class F>
void each_entry(const Folder& folder, const OwnPlaces& own, F&& on_entry) {
  if (folder.real.empty()) return;
  std::error_code ec;
  // The error_code forms never throw: an unreadable folder lists nothing, and an error while
  // stepping ends the listing with the entries read so far.
  fs::directory_iterator it(folder.path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    const bool link = entry.is_symlink(type_ec);
    // An entry whose type cannot be read is skipped.
    if (type_ec) continue;
    // Only links cost a realpath call. Other entries are named from the folder's resolved path.
    auto real = link ? resolved(entry.path()) : std::optional(in_folder(folder, entry.path()));
    if (!real || own.hold(*real)) continue;
    // A hard link has a harmless name: the file itself tells whether it is the engine's.
    struct stat st {};
    // Only regular files get the identity check. When the type or the stat fails, this check is
    // skipped rather than the entry.
    std::error_code reg_ec;
    if (entry.is_regular_file(reg_ec) && ::stat(entry.path().c_str(), &st) == 0 &&
        own.hold_file(st, entry.path()))
      continue;
    // The entry is handed on as a Folder with its resolved path, so it can be listed in turn or
    // used by `shown`.
    on_entry(entry, Folder{entry.path(), std::move(*real)});
  }
}

// The records of a folder: files named X.json, with X.json read as an object.
template <class F>
void each_record(const Folder& folder, const OwnPlaces& own, F&& on_record) {
  each_entry(folder, own, [&](const fs::directory_entry& entry, const Folder&) {
    // Only the name is checked here; reading the record, and checking that it is an object, are
    // left to the caller.
    if (entry.path().extension() != ".json") return;
    on_record(entry.path());
  });
}

// The entries of a folder that are folders (links followed), in listing order.
std::vector<Folder> subfolders(const Folder& folder, const OwnPlaces& own) {
  std::vector<Folder> out;
  each_entry(folder, own, [&](const fs::directory_entry& entry, const Folder& where) {
    std::error_code ec;
    // is_directory follows links; an entry whose status errs is left out.
    if (entry.is_directory(ec) && !ec) out.push_back(where);
  });
  return out;
}

// The record's `id` when it is a text that may follow "<kind>:".
const std::string* record_id(const json& rec) {
  // The pointer points into `rec` and is valid only while `rec` lives.
  if (!rec.is_object()) return nullptr;
  auto it = rec.find("id");
  if (it == rec.end() || !it->is_string()) return nullptr;
  const auto& id = it->get_ref<const std::string&>();
  return valid_id_rest(id) ? &id : nullptr;
}

const json& at_key(const json& obj, const char* key) {
  // Returned by reference, so a missing key needs no temporary and callers can keep the reference.
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The listed keys as they are, null for each missing one: the key set is fixed per source.
json pick(const json& rec, std::initializer_list<const char*> keys) {
  json meta = json::object();
  // A missing key becomes null, so every item of one source carries the same meta keys.
  for (const char* k : keys) meta[k] = at_key(rec, k);
  return meta;
}

std::uint64_t created_at(const json& rec, std::uint64_t fallback) {
  const auto& v = at_key(rec, "createdAt");
  // A non-text or unparsable createdAt falls back to the file time the caller passes.
  if (v.is_string())
    if (auto t = parse_time(v.get_ref<const std::string&>())) return *t;
  return fallback;
}

bool nonempty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// The title of a picture or video: its message, else its prompt, else the kind's word.
std::string media_title(const json& rec, std::string_view fallback) {
  const auto& message = at_key(rec, "message");
  // An empty message falls through to the prompt. An empty prompt is still taken, so it gives an
  // empty title, not `fallback`.
  if (nonempty_text(message)) return clip(message.get_ref<const std::string&>(), 90);
  const auto& prompt = at_key(rec, "prompt");
  if (prompt.is_string()) return clip(prompt.get_ref<const std::string&>(), 90);
  return std::string(fallback);
}

// Takes the path by value, so the caller's path is untouched: "a.json" gives "a.png".
fs::path with_ext(fs::path p, const char* ext) { return p.replace_extension(ext); }

void scan_pictures(const fs::path& root, const OwnPlaces& own, std::vector<Item>& out) {
  // Records are read one folder level down, in images/<folder>/X.json. Records lying directly in
  // images/ are not listed.
  for (const auto& folder : subfolders(top_folder(root / "images", own), own)) {
    each_record(folder, own, [&](const fs::path& rec_path) {
      auto png = with_ext(rec_path, ".png");
      // The picture is looked for before the record is parsed, so records without an X.png cost no
      // read.
      auto found = regular_file(png, folder, own);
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
      // Only the exact text "airdock" counts; anything else, missing included, is "studio".
      item.source_app =
          app.is_string() && app.get_ref<const std::string&>() == "airdock" ? "airdock" : "studio";
      item.created_at = created_at(*rec, found->modified);
      item.path = png.native();
      item.mime = "image/png";
      item.size = found->size;
      item.has_preview = true;
      item.preview = PreviewFile{png.native(), "image/png"};
      item.meta = pick(*rec, {"prompt", "width", "height", "model", "parentId"});
      // An image counts as an edit when parentId is text or refs is a non-empty array.
      item.meta["edit"] = parent.is_string() || (refs.is_array() && !refs.empty());
      item.meta["imported"] = imported.is_boolean() ? imported.get<bool>() : false;
      out.push_back(std::move(item));
    });
  }
}

void scan_videos(const fs::path& root, const OwnPlaces& own, std::vector<Item>& out) {
  for (const auto& folder : subfolders(top_folder(root / "videos", own), own)) {
    each_record(folder, own, [&](const fs::path& rec_path) {
      // X.webm wins when both it and X.mp4 exist; mp4 is tried only when webm is not found.
      auto file = with_ext(rec_path, ".webm");
      const char* mime = "video/webm";
      auto found = regular_file(file, folder, own);
      if (!found) {
        file = with_ext(rec_path, ".mp4");
        mime = "video/mp4";
        found = regular_file(file, folder, own);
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
      // The poster is optional; without it the video has no preview.
      auto poster = with_ext(rec_path, ".png");
      if (regular_file(poster, folder, own)) {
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
  // A logo of kind "svg" with svg text gives that text as the picture. Kind "svg" without svg text
  // skips the logo's dataUrl and goes straight to the favicon.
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

void scan_brands(const fs::path& root, const OwnPlaces& own, std::vector<Item>& out) {
  // Brands are flat records in design-systems/ with no file beside them: the record itself is the
  // item.
  each_record(top_folder(root / "design-systems", own), own, [&](const fs::path& rec_path) {
    auto rec = read_json(rec_path);
    if (!rec) return;
    auto id = record_id(*rec);
    if (!id) return;
    struct stat st {};
    // If the stat fails, the fallback time and the size are both 0.
    bool has_status = ::stat(rec_path.c_str(), &st) == 0;
    Item item;
    item.id = "brand:" + *id;
    item.kind = Kind::brand;
    const auto& name = at_key(*rec, "name");
    // Without a text name, the id is the title.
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

void scan_apps(const fs::path& root, const OwnPlaces& own, std::vector<Item>& out) {
  each_entry(top_folder(root / "tinkery" / "apps", own), own,
             [&](const fs::directory_entry& entry, const Folder& app) {
               const std::string name = entry.path().filename().native();
               if (!valid_id_rest(name)) return;  // also refuses names that are not UTF-8
               auto folder = entry.path();
               auto manifest_path = folder / "zorvelle.app.json";
               struct stat st {};
               // The manifest must lie, links followed, outside the engine's own places.
               if (!shown(manifest_path, app, own, st)) return;
               auto manifest = read_json(manifest_path);
               if (!manifest) return;
               Item item;
               item.id = "app:" + name;
               item.kind = Kind::app;
               const auto& title = at_key(*manifest, "name");
               item.title = clip(title.is_string() ? title.get_ref<const std::string&>() : name, 90);
               item.source_app = "tinkery";
               const auto& created = at_key(*manifest, "createdAt");
               // A non-negative number is kept as it is, and a signed 0 stays 0. Any other value
               // falls back to the manifest's modification time: for example -5, 1.5 or a text.
               if (created.is_number_unsigned())
                 item.created_at = created.get<std::uint64_t>();
               else if (created.is_number_integer() && created.get<std::int64_t>() == 0)
                 item.created_at = 0;
               else
                 item.created_at = modified_ms(manifest_path);
               // The item's path is the app folder as listed, not its resolved path.
               item.path = folder.native();
               auto icon = folder / "app" / "icon.svg";
               // The app/ folder is resolved and checked again, so the icon must lie outside the
               // engine's own places once its links are followed.
               if (regular_file(icon, top_folder(folder / "app", own), own)) {
                 item.has_preview = true;
                 item.preview = PreviewFile{icon.native(), "image/svg+xml"};
               }
               item.meta = pick(*manifest, {"description", "prompt", "version"});
               out.push_back(std::move(item));
             });
}

}  // namespace

std::optional<std::string> resolved(const fs::path& p) {
  // With a null buffer, realpath allocates the result. It is copied and freed, and a missing path
  // gives nothing.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

OwnPlaces::OwnPlaces(const fs::path& root, const std::vector<fs::path>& others,
                     std::shared_ptr<OwnIndex> index)
    : places_(Places::of(root, others)), index_(std::move(index)) {
  // The linked places are read from the index once, here.
  places_.linked = index_->linked_places();
}

bool OwnPlaces::hold_written(const fs::path& p) const {
  std::error_code ec;
  // Judged by the normalized absolute text alone, without touching the disk, so it works for a
  // path that does not exist yet.
  return hold(fs::absolute(p, ec).lexically_normal().native());
}

bool OwnPlaces::hold_file(const struct ::stat& st, int fd) const {
  // The times are read from the open descriptor, and only if the index asks for them.
  return index_->holds(
      st, [fd] { return times_of(fd); }, true);
}

bool OwnPlaces::hold_file(const struct ::stat& st, const fs::path& p, bool fresh) const {
  return index_->holds(
      st, [&] { return times_of(p, st.st_ino); }, fresh);
}

bool OwnPlaces::hold_path(const fs::path& p) const {
  // Anything that cannot be resolved or stat'ed counts as held, so doubt refuses the path.
  if (hold_written(p)) return true;
  auto real = resolved(p);
  if (!real || hold(*real)) return true;
  struct stat st {};
  return ::stat(real->c_str(), &st) != 0 || hold_file(st, fs::path(*real));
}

std::uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  // 0 when the file cannot be stat'ed.
  return ::stat(p.c_str(), &st) == 0 ? mtime_ms(st) : 0;
}

void scan_studio(const fs::path& root, const OwnPlaces& own, std::vector<Item>& out, std::string_view folder,
                 Kind kind) {
  // Studio records are flat files of studio/<folder>/, with no subfolders.
  const Folder studio = top_folder(root / "studio" / folder, own);
  each_record(studio, own, [&](const fs::path& rec_path) {
    auto rec = read_json(rec_path);
    if (!rec) return;
    auto id = record_id(*rec);
    if (!id) return;

    fs::path file;
    std::string mime;
    std::optional<Found> found;
    // Designs have no file of their own. Voice, motion and model look for X.mp3, X.mp4 and X.glb.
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
      found = regular_file(file, studio, own);
    }
    auto png = with_ext(rec_path, ".png");
    auto png_found = regular_file(png, studio, own);
    // The picture becomes the file only when the kind's own file is missing. Example: a design
    // with X.png gives that png as file, mime and preview.
    if (!found && png_found) {
      file = png;
      mime = "image/png";
      found = png_found;
    }
    // With neither file present, the record itself is the file. Its size comes from size_of, which
    // is 0 if that stat fails.
    if (!found) {
      file = rec_path;
      mime = "application/json";
    }

    Item item;
    item.id = std::string(kind_name(kind)) + ":" + *id;
    item.kind = kind;
    const auto& title = at_key(*rec, "title");
    // A title of blanks only gets the kind's default word. A kept title is clipped untrimmed.
    if (title.is_string() && !text::trim(title.get_ref<const std::string&>()).empty()) {
      item.title = clip(title.get_ref<const std::string&>(), 90);
    } else {
      item.title = kind == Kind::model    ? "3D model"
                   : kind == Kind::motion ? "Motion video"
                   : kind == Kind::voice  ? "Voice-over"
                                          : "Design";
    }
    item.source_app = "studio";
    // The fallback is the record's time, even when another file was found.
    item.created_at = created_at(*rec, modified_ms(rec_path));
    item.size = found ? found->size : size_of(file);
    item.path = file.native();
    item.mime = std::move(mime);
    // Any X.png is the preview, even when it is the item's file too.
    if (png_found) {
      item.has_preview = true;
      item.preview = PreviewFile{png.native(), "image/png"};
    }
    item.meta = pick(*rec, {"updatedAt", "placementId", "brandId", "width", "height", "duration", "aspect",
                            "peaks", "voiceName"});
    const auto& text_v = at_key(*rec, "text");
    // The text is clipped to 160 and is null when it is not text.
    item.meta["text"] =
        text_v.is_string() ? json(clip(text_v.get_ref<const std::string&>(), 160)) : json(nullptr);
    out.push_back(std::move(item));
  });
}

std::vector<Item> Library::scan() const {
  std::vector<Item> items;
  // Computed once and shared by every source, so all of them judge the engine's places alike.
  const auto own = own_places();
  scan_pictures(root_, own, items);
  scan_videos(root_, own, items);
  scan_brands(root_, own, items);
  scan_apps(root_, own, items);
  scan_studio(root_, own, items, "designs", Kind::design);
  scan_studio(root_, own, items, "motion", Kind::motion);
  scan_studio(root_, own, items, "voices", Kind::voice);
  scan_studio(root_, own, items, "models", Kind::model);
  scan_registered(own, items);
  attach_links(items);
  // Newest first. A stable sort keeps equal times in append order, so pictures come before videos
  // and so on.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.created_at > b.created_at; });
  return items;
}

void Library::scan_registered(const OwnPlaces& own, std::vector<Item>& out) const {
  std::lock_guard lock(index_mu_);
  for (const auto& r : index_.registered) {
    struct stat st {};
    // A path with a NUL byte is refused, since c_str would cut it short. A missing or own file is
    // skipped.
    if (r.path.find('\0') != std::string::npos || ::stat(r.path.c_str(), &st) != 0 || own.hold_path(r.path))
      continue;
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
    // A separate preview must be a regular file outside the engine's own places. Otherwise an
    // image file is its own preview.
    if (r.preview_path && r.preview_path->find('\0') == std::string::npos &&
        ::stat(r.preview_path->c_str(), &pst) == 0 && S_ISREG(pst.st_mode) &&
        !own.hold_path(*r.preview_path)) {
      item.preview = PreviewFile{*r.preview_path, mime_for(*r.preview_path).value_or("image/png")};
    } else if (item.mime && item.mime->starts_with("image/")) {
      item.preview = PreviewFile{r.path, *item.mime};
    }
    // True when either branch above set a preview, leaving the variant's first alternative.
    item.has_preview = item.preview.index() != 0;
    item.meta = r.meta;
    out.push_back(std::move(item));
  }
}

void Library::attach_links(std::vector<Item>& items) const {
  std::lock_guard lock(index_mu_);
  // Links are looked up by the full item id, such as "image:" followed by the record id.
  if (index_.links.empty()) return;
  for (auto& item : items)
    if (auto it = index_.links.find(item.id); it != index_.links.end()) item.links = it->second;
}

}  // namespace engine_core::library
