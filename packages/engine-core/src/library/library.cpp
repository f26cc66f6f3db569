// The library object: opening, the item cache, the queries and the edits.
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/library/library.hpp>
#include <platform/file_write.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <utility>

namespace engine_core::library {

namespace fs = std::filesystem;

namespace {

// Gives "<message> (os error <n>)" for an errno value.
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Another name of a file of the engine's keeps its bytes: the engine goes on counting it.
Status remove_file(const fs::path& p) {
  // remove_name reports 0 on success and an errno value otherwise.
  if (int e = platform::file_write::remove_name(p); e != 0) return std::unexpected(os_error(e));
  return {};
}

// Removes a folder and everything under it. A link is removed as a link: what it points to
// is never touched, here or anywhere below.
Status remove_tree(const fs::path& p) {
  struct stat st {};
  // lstat, not stat, so the link itself is examined rather than its target.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISLNK(st.st_mode)) return remove_file(p);
  // Anything that is neither a link nor a folder fails with ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

// Marks a companion file's removal whose outcome does not decide the edit.
void ignore(const Status&) {}

// Unicode lower case, as text::lower gives it; ASCII-only text, the common case, without ICU.
void append_lower(std::string& out, std::string_view s) {
  // A single byte at 0x80 or above sends the whole text through text::lower; otherwise only A to Z
  // are folded, byte by byte.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += text::lower(s);
    return;
  }
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The pointer points into item.meta and is valid only while the item lives.
const std::string* prompt_of(const Item& item) {
  if (!item.meta.is_object()) return nullptr;
  auto prompt = item.meta.find("prompt");
  if (prompt == item.meta.end() || !prompt->is_string()) return nullptr;
  return &prompt->get_ref<const std::string&>();
}

// "/a/b" with a plain, UTF-8 last component gives "b"; anything else gives nothing.
std::optional<std::string> plain_name(std::string_view path) {
  auto name = last_component(path);
  if (!name || !text::valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

// Why a path of the given status (links followed) may not be registered: it leads into the
// system's places or the engine's own, by its name, by a link or as another name of an own file.
std::optional<std::string> refused_place(const OwnPlaces& own, const std::string& path,
                                         const struct stat& st) {
  // Both forms are checked. The lexical path catches a name spelled through a system place, and
  // the resolved one catches a link into it. A path that cannot be resolved is refused as an own
  // file.
  auto real = resolved(path);
  if (system_place(fs::path(path).lexically_normal().native()) || (real && system_place(*real)))
    return std::string(kSystemFile);
  if (!real || own.hold_written(path) || own.hold(*real) || own.hold_file(st, fs::path(*real), true))
    return std::string(kOwnFile);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Library> Library::at(fs::path root, Log log, std::shared_ptr<const platform::Clock> clock,
                                     std::vector<fs::path> sealed) {
  // A missing index starts an empty library. Present but unreadable or invalid text is set aside
  // and logged, and the library then starts empty.
  auto file = root / "library" / "index.json";
  std::optional<IndexFile> index;
  if (auto text = files::read_regular(file, kMaxIndexBytes)) index = parse_index(*text);
  std::error_code ec;
  // This runs only when something exists at the name, of any type, a dangling link included; a
  // plain absence is the normal first start.
  if (!index && fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    // The next registration or link would replace it, losing every entry: keep it for the user.
    fs::path kept_as;
    auto err = files::set_aside_bad(file, &kept_as);
    if (log) {
      log(err ? fmt::format("library: index {} could not be read and could not be set aside ({}); it is "
                            "kept as it is and no change is saved until it can be",
                            file.string(), *err)
              : fmt::format("library: index {} could not be read; kept it as {} and started empty",
                            file.string(), kept_as.string()));
    }
  }
  return std::make_shared<Library>(std::move(root), index ? std::move(*index) : IndexFile{}, std::move(clock),
                                   std::move(sealed));
}

// own_index_ reads root_ and sealed_, the member copies, since the arguments have already been
// moved from.
Library::Library(fs::path root, IndexFile index, std::shared_ptr<const platform::Clock> clock,
                 std::vector<fs::path> sealed)
    : root_(std::move(root)),
      clock_(std::move(clock)),
      sealed_(std::move(sealed)),
      own_index_(std::make_shared<OwnIndex>(root_, sealed_)),
      index_(std::move(index)) {}

// Reads where the open descriptor really lies through /proc/self/fd, so links are already
// resolved; a result of PATH_MAX bytes or more gives nothing.
std::optional<std::string> landed(int fd) {
  char real[PATH_MAX + 1];
  const auto link = fmt::format("/proc/self/fd/{}", fd);
  const auto n = ::readlink(link.c_str(), real, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return std::nullopt;
  return std::string(real, static_cast<std::size_t>(n));
}

// Resolves the longest prefix of p that exists and puts the rest back lexically: ".." drops a
// part, and "." or empty parts are skipped. With /link pointing to /real and /real/a existing,
// "/link/a/new/x.txt" gives "/real/a/new/x.txt".
std::optional<std::string> landing(const fs::path& p) {
  fs::path known = p;
  std::vector<fs::path> rest;
  std::optional<std::string> real;
  while (!(real = resolved(known))) {
    if (!known.has_relative_path()) return std::nullopt;
    rest.push_back(known.filename());
    known = known.parent_path();
  }
  fs::path out = *real;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (*it == "..")
      out = out.parent_path();
    else if (!it->empty() && *it != ".")
      out /= *it;
  }
  return out.native();
}

// Built per use: the root or the store may appear, move or become a link while the engine runs.
OwnPlaces Library::own_places() const { return OwnPlaces(root_, sealed_, own_index_); }

bool Library::own_file(const fs::path& p) const { return own_places().hold_path(p); }

std::shared_ptr<const Library::Built> Library::built() const {
  // The generation is read under the same lock as the cache; a scan that started before an
  // invalidate() is still returned to its caller but is not cached, since it may miss that change.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mu_);
    if (cache_) {
      auto now = clock_->steady_now();
      // A clock that reads earlier than the build time counts as fresh.
      if (now < cache_->at || now - cache_->at < kCacheFor) return cache_->list;
    }
    generation = generation_;
  }
  auto list = std::make_shared<Built>();
  list->items = scan();
  list->first.reserve(list->items.size());
  // try_emplace keeps the first position of a repeated id, so get returns the earliest item with
  // that id.
  for (std::size_t i = 0; i < list->items.size(); ++i) list->first.try_emplace(list->items[i].id, i);
  auto& folded = list->folded;
  // The offsets start at 0 and add the end of each item's title and then the end of its prompt.
  // Titles "Ab" and "C" with no prompts give text "abc" and offsets {0,2,2,3,3}.
  folded.at.reserve(2 * list->items.size() + 1);
  folded.at.push_back(0);
  for (const auto& item : list->items) {
    append_lower(folded.text, item.title);
    folded.at.push_back(folded.text.size());
    if (const auto* prompt = prompt_of(item)) append_lower(folded.text, *prompt);
    folded.at.push_back(folded.text.size());
  }
  std::shared_ptr<const Built> done = std::move(list);
  // The time is taken after the scan, so freshness counts from when the list was ready.
  auto at = clock_->steady_now();
  {
    std::lock_guard lock(cache_mu_);
    if (generation == generation_) cache_ = Cached{at, done};
  }
  return done;
}

Snapshot Library::all() const {
  auto list = built();
  // The Snapshot holds the shared list, so the items pointer stays valid as long as the snapshot
  // does.
  return Snapshot(list, &list->items);
}

void Library::invalidate() const {
  std::lock_guard lock(cache_mu_);
  cache_.reset();
  // Raising the generation also stops a build already in flight from caching its older list.
  ++generation_;
}

std::optional<Item> Library::get(std::string_view id) const {
  auto list = built();
  auto it = list->first.find(id);
  if (it == list->first.end()) return std::nullopt;
  // Returns a copy, so the caller does not depend on the cached list.
  return list->items[it->second];
}

namespace {

Refused refusal(bool own, std::string text) { return Refused{own, std::move(text)}; }

// Non-blocking: a FIFO put in a file's place must not hold the thread.
std::expected<files::Fd, Refused> open_regular(const fs::path& p, int extra_flags, struct stat& st) {
  // extra_flags lets a caller add O_NOFOLLOW.
  files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  if (fd.get() < 0) return std::unexpected(refusal(false, std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(refusal(false, std::strerror(errno)));
  // A refusal for something that is not a regular file is marked as not concerning an own file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusal(false, "not a regular file"));
  return fd;
}

// The refusal for the file named `p`, open as `fd` at `where` with that status, or nothing when
// it may be handed out.
std::optional<Refused> place_refusal(const OwnPlaces& own, const fs::path& p, std::string_view where,
                                     const struct stat& st, int fd) {
  // where is the resolved location. It is checked for system places first, then against own paths,
  // and then by file identity through fd.
  if (system_place(where)) return refusal(true, std::string(kSystemFile));
  if (own.hold_written(p) || own.hold(where) || own.hold_file(st, fd))
    return refusal(true, std::string(kOwnFile));
  return std::nullopt;
}

std::expected<std::string, Refused> read_opened(std::expected<files::Fd, Refused> fd, std::size_t max_bytes) {
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = files::read_bounded_fd(fd->get(), max_bytes);
  // too_big is passed on, so callers can tell an oversized file from one that failed to read.
  if (!bytes) return std::unexpected(Refused{false, std::move(bytes.error().text), bytes.error().too_big});
  return std::move(*bytes);
}

}  // namespace

std::expected<files::Fd, Refused> Library::open_outside_own(const fs::path& p) const {
  struct stat st {};
  auto fd = open_regular(p, 0, st);
  if (!fd) return fd;
  auto where = landed(fd->get());
  // When the real location cannot be learned, the file is refused as an own file.
  if (!where) return std::unexpected(refusal(true, std::string(kOwnFile)));
  if (auto refused = place_refusal(own_places(), p, *where, st, fd->get()))
    return std::unexpected(std::move(*refused));
  return fd;
}

std::expected<std::string, Refused> Library::read_outside_own(const fs::path& p,
                                                              std::size_t max_bytes) const {
  return read_opened(open_outside_own(p), max_bytes);
}

std::expected<files::Fd, Refused> Library::open_within(const fs::path& folder, const fs::path& p,
                                                       Links links) const {
  struct stat st {};
  // Links::none adds O_NOFOLLOW, so a link as the last part of the name makes the open fail.
  auto fd = open_regular(p, links == Links::none ? O_NOFOLLOW : 0, st);
  if (!fd) return fd;
  auto where = landed(fd->get());
  auto inside = resolved(folder);
  // The folder is compared with a trailing separator, so "/data/a" does not admit "/data/ab/x"; a
  // folder that already ends in '/' gets none added.
  if (!where || !inside || !where->starts_with(*inside + (inside->ends_with('/') ? "" : "/")))
    return std::unexpected(refusal(true, "The file lies outside its folder."));
  if (auto refused = place_refusal(own_places(), p, *where, st, fd->get()))
    return std::unexpected(std::move(*refused));
  return fd;
}

std::expected<std::string, Refused> Library::read_within(const fs::path& folder, const fs::path& p,
                                                         std::size_t max_bytes, Links links) const {
  return read_opened(open_within(folder, p, links), max_bytes);
}

std::optional<FileRef> Library::file(std::string_view id) const {
  auto item = get(id);
  if (!item) return std::nullopt;
  auto fd = open_outside_own(item->path);
  if (!fd) return std::nullopt;
  // An item with no MIME type is served as application/octet-stream.
  return FileRef{std::move(*fd), item->mime.value_or("application/octet-stream")};
}

std::optional<PreviewData> Library::preview(std::string_view id) const {
  auto item = get(id);
  if (!item) return std::nullopt;
  // A preview file goes through the same checks as the item's file, capped at kMaxPreviewBytes.
  // Held bytes are copied, and any other preview gives nothing.
  if (auto* file = std::get_if<PreviewFile>(&item->preview)) {
    auto bytes = read_outside_own(file->path, kMaxPreviewBytes);
    if (!bytes) return std::nullopt;
    return PreviewData{std::move(*bytes), file->mime};
  }
  if (auto* held = std::get_if<PreviewBytes>(&item->preview)) return PreviewData{*held->bytes, held->mime};
  return std::nullopt;
}

Listing Library::list(std::optional<Kind> kind, std::optional<std::string_view> app,
                      std::optional<std::string_view> q) const {
  std::string needle;
  // The query is trimmed and lowered once; one that is empty after trimming matches every item.
  if (q) needle = text::lower(text::trim(*q));
  auto list = built();
  Listing out{Snapshot(list, &list->items), {}};
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    const auto& item = list->items[i];
    if (kind && item.kind != *kind) continue;
    if (app && item.source_app != *app) continue;
    // The needle matches when it is a substring of the lowered title or of the lowered prompt.
    if (!needle.empty() && list->folded.title(i).find(needle) == std::string_view::npos &&
        list->folded.prompt(i).find(needle) == std::string_view::npos)
      continue;
    // The pointers point into the list held by the Listing's snapshot and stay valid with it.
    out.items.push_back(&item);
  }
  return out;
}

template <class F>
Edited<void> Library::edit_index(F&& change) {
  {
    // What is served stays what the file holds: a change the file did not take is dropped.
    std::lock_guard lock(index_mu_);
    // The change works on a copy under index_mu_. Returning false writes nothing and keeps the
    // cache. A failed write leaves index_ as it was and reports the error flagged true. The cache
    // is dropped only after the lock is released.
    IndexFile next = index_;
    if (!change(next)) return {};
    if (auto failed = write_index(root_, next)) return std::unexpected(EditError{std::move(*failed), true});
    index_ = std::move(next);
  }
  invalidate();
  return {};
}

Edited<void> Library::delete_item(std::string_view id) {
  // Companion files are removed as far as they can be; only the main removal decides whether the
  // delete failed.
  auto item = get(id);
  if (!item) return std::unexpected(EditError{"This item is not in the library."});
  const fs::path s = item->path;
  // as("") strips the extension, so "/x/y.png" gives the folder "/x/y".
  auto as = [&](const char* ext) { return fs::path(s).replace_extension(ext); };
  Status decided;
  switch (item->kind) {
    case Kind::image:
      ignore(remove_file(as(".json")));
      decided = remove_file(s);
      break;
    case Kind::video:
      ignore(remove_file(as(".json")));
      ignore(remove_file(as(".png")));
      decided = remove_file(s);
      break;
    case Kind::brand:
      ignore(remove_tree(as("")));
      decided = remove_file(s);
      break;
    case Kind::app: {
      // The part of the id after "app:" names the app's data and chat files.
      auto name = std::string(item->id.substr(std::string_view("app:").size()));
      auto data = root_ / "tinkery" / "data";
      ignore(remove_file(data / (name + ".json")));
      ignore(remove_file(data / (name + ".chat.json")));
      decided = remove_tree(s);
      break;
    }
    case Kind::file: {
      // The registered file is the user's own: only the registration and its links go.
      auto rest = item->id.substr(std::string_view("file:").size());
      // Registrations store the bare id, without the "file:" prefix that items carry, so the
      // stripped rest is compared while links are keyed by the full id.
      return edit_index([&](IndexFile& index) {
        std::erase_if(index.registered, [&](const Registered& r) { return r.id == rest; });
        index.links.erase(item->id);
        return true;
      });
    }
    case Kind::design:
    case Kind::model:
    case Kind::motion:
    case Kind::voice:
      for (const char* ext : {".png", ".glb", ".mp4", ".music", ".voice", ".mp3"})
        ignore(remove_file(as(ext)));
      ignore(remove_tree(as("")));
      // For these kinds, the removal of the .json record decides the outcome.
      decided = remove_file(as(".json"));
      break;
  }
  if (!decided) return std::unexpected(EditError{std::move(decided.error())});
  // The item is gone; links left on the file for lack of space name nothing.
  (void)edit_index([&](IndexFile& index) { return index.links.erase(item->id) > 0; });
  return {};
}

Edited<void> Library::add_link(std::string_view id, Link link) {
  return edit_index([&](IndexFile& index) {
    auto& links = index.links[std::string(id)];
    // An earlier link with the same app and target is replaced, so the newest copy sits last.
    std::erase_if(links, [&](const Link& l) { return l.app == link.app && l.target == link.target; });
    links.push_back(std::move(link));
    return true;
  });
}

Edited<Item> Library::register_file(std::string_view title, std::string_view path,
                                    std::string_view source_app, std::optional<std::string> preview_path,
                                    nlohmann::json meta) {
  // The path must be absolute, free of NUL and existing, with links followed, before any other
  // check runs.
  struct stat st {};
  // A NUL would cut the path short for the system while the stored text went on.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      ::stat(std::string(path).c_str(), &st) != 0)
    return std::unexpected(EditError{std::string("The file does not exist.")});
  const auto own = own_places();
  if (auto refused = refused_place(own, std::string(path), st))
    return std::unexpected(EditError{std::move(*refused)});
  // The place is checked before the type, so a system or own path gets that message even when it
  // is not a regular file.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(EditError{std::string(kNotRegular)});
  // A preview is served like the file, so the same holds for it; one that does not exist is
  // kept as given, as it may appear later. A NUL would cut it short for the system.
  if (preview_path && preview_path->find('\0') != std::string::npos)
    return std::unexpected(EditError{std::string("The preview does not exist.")});
  if (preview_path) {
    struct stat pst {};
    if (::stat(preview_path->c_str(), &pst) == 0) {
      if (auto refused = refused_place(own, *preview_path, pst))
        return std::unexpected(EditError{std::move(*refused)});
      if (!S_ISREG(pst.st_mode)) return std::unexpected(EditError{std::string(kPreviewNotRegular)});
    } else if (system_place(fs::path(*preview_path).lexically_normal().native())) {
      return std::unexpected(EditError{std::string(kSystemFile)});
    }
  }

  auto trimmed = text::trim(title);
  // The title falls back from the trimmed title to the path's last component and then to "File".
  std::string chosen = !trimmed.empty() ? std::string(trimmed) : plain_name(path).value_or("File");
  Registered reg;
  try {
    // The id generator may throw, and that is reported as a failed add.
    reg.id = random::uuid_v4_hex();
  } catch (const std::exception&) {
    return std::unexpected(EditError{std::string("The file could not be added.")});
  }
  // The title is capped at 120 code points.
  reg.title = clip(chosen, 120);
  reg.path = std::string(path);
  reg.source_app = std::string(source_app);
  reg.created_at = platform::unix_ms(clock_->wall_now());
  reg.preview_path = std::move(preview_path);
  reg.meta = std::move(meta);
  auto item_id = "file:" + reg.id;

  auto edited = edit_index([&](IndexFile& index) {
    // Registering the same path again replaces the earlier registration under a new id.
    std::erase_if(index.registered, [&](const Registered& r) { return r.path == reg.path; });
    index.registered.push_back(std::move(reg));
    return true;
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // The new item is read back through a fresh scan, since edit_index dropped the cache. If the
  // scan does not list it, the add is reported as failed, even though the index was saved.
  auto item = get(item_id);
  if (!item) return std::unexpected(EditError{std::string("The file could not be added.")});
  return std::move(*item);
}

}  // namespace engine_core::library
