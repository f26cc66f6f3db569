/*
 * Reads, writes and checks the file that lists MCP servers. load reads it with a size-bounded
 * read, parses it strictly and fills an McpFile. Entries under "mcpServers" become McpServerConfig
 * values through read_into, and every other top-level key is kept as JSON in other, so that save
 * writes it back unchanged. to_text puts "mcpServers" first and then the kept keys. save writes
 * that text to a sibling temporary file with mode 0600 and renames it over the target.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/mcp/config.hpp>
#include <http/json.hpp>
#include <platform/file_write.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::mcp {

namespace fs = std::filesystem;
namespace strict = active_model::strict;
using strict::Node;
using strict::Status;

namespace {

// Far beyond any hand-written list of servers; a bigger file is refused, not read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::string os_error(int e) { return std::strerror(e); }

// Each value must read as a string; the first one that fails is returned, and out keeps the
// entries read before it. A repeated key overwrites the earlier value.
Status read_string_map(std::map<std::string, std::string>& out, const Node& n) {
  if (n.type != Node::Type::object) return strict::invalid_type(n, "a map");
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    std::string v;
    if (auto r = strict::read_into(v, n.items[m]); !r) return r;
    out.insert_or_assign(n.keys[m], std::move(v));
  }
  return {};
}

Status read_file_node(McpFile& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct McpFile");
  // A second "mcpServers" key is refused rather than merged with the first.
  bool seen = false;
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const auto& key = n.keys[m];
    const auto& v = n.items[m];
    if (key != "mcpServers") {
      out.other.insert_or_assign(key, to_json(v));
      continue;
    }
    if (seen) return strict::duplicate("mcpServers");
    seen = true;
    if (!v.is_object()) return strict::invalid_type(v, "a map");
    out.servers.clear();
    for (std::size_t s = 0; s < v.keys.size(); ++s) {
      McpServerConfig c;
      if (auto r = read_into(c, v.items[s]); !r) return r;
      out.servers.insert_or_assign(v.keys[s], std::move(c));
    }
  }
  return {};
}

// The whole file as text: nothing when it does not exist, else an error text.
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& p) {
  // With O_NOFOLLOW a symlink at the path fails to open. With O_NONBLOCK the open of a FIFO does
  // not wait for a writer; fstat then refuses it as not a regular file.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is an empty optional, which load turns into an empty McpFile rather than an
    // error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error(errno));
  }
  struct stat st {};
  std::string text;
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = os_error(errno);
  } else if (S_ISDIR(st.st_mode)) {
    failure = os_error(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = "not a regular file";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    failure = "the file is larger than 16 MiB";
  } else {
    char buf[65536];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = os_error(errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // This is checked again while reading, because the file can grow after fstat reported its
      // size.
      if (text.size() > kMaxFileBytes) {
        failure = "the file is larger than 16 MiB";
        break;
      }
    }
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  // Text that is not valid UTF-8 is refused whole, not repaired.
  if (!text::valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> write_private(const fs::path& tmp, std::string_view content) {
  if (int e = platform::file_write::write_fresh(tmp, content, 0600)) return os_error(e);
  return std::nullopt;
}

}  // namespace

Status read_into(McpServerConfig& out, const Node& n) {
  // walk passes k as a position in known, so the order of this array must match the switch cases.
  // Position 4, "disabled", is handled by default.
  static constexpr std::string_view known[] = {"command", "args", "env", "cwd", "disabled"};
  if (!n.is_object()) return strict::invalid_type(n, "struct McpServerConfig");
  // The reset makes fields missing from n fall back to their defaults instead of keeping values
  // from an earlier read.
  out = McpServerConfig{};
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return strict::read_into(out.command, v);
      case 1:
        return strict::read_into(out.args, v);
      case 2:
        return read_string_map(out.env, v);
      case 3:
        return strict::read_into(out.cwd, v);
      default:
        return strict::read_into(out.disabled, v);
    }
  });
  if (!r) return r;
  // Unknown keys go into other so that to_json writes them back after the known ones.
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    bool is_known = false;
    for (auto k : known) is_known = is_known || n.keys[m] == k;
    if (!is_known) out.other.insert_or_assign(n.keys[m], to_json(n.items[m]));
  }
  return {};
}

nlohmann::ordered_json to_json(const McpServerConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["command"] = c.command;
  o["args"] = c.args;
  auto env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.env) env[k] = v;
  o["env"] = std::move(env);
  if (c.cwd) o["cwd"] = *c.cwd;
  // disabled is written only when true, so a false value leaves the key out.
  if (c.disabled) o["disabled"] = true;
  for (const auto& [k, v] : c.other) o[k] = nlohmann::ordered_json(v);
  return o;
}

std::string to_text(const McpFile& file) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto servers = nlohmann::ordered_json::object();
  for (const auto& [name, c] : file.servers) servers[name] = to_json(c);
  o["mcpServers"] = std::move(servers);
  for (const auto& [k, v] : file.other) o[k] = nlohmann::ordered_json(v);
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing while dumping.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<McpFile> load(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(fmt::format("mcp.json could not be opened: {}", text.error()));
  McpFile file;
  // A file that holds only whitespace counts as empty, the same as a missing one.
  if (!*text || text::trim(**text).empty()) return file;
  Status read = [&]() -> Status {
    if (auto fault = http::byte_order_mark_fault(**text)) return strict::Unexpected(std::move(*fault));
    auto tree = strict::parse(**text);
    if (!tree) return strict::Unexpected(std::move(tree.error()));
    return read_file_node(file, *tree);
  }();
  if (!read)
    return std::unexpected(
        fmt::format("mcp.json could not be read: {}. Fix the file or delete it.", read.error()));
  return file;
}

Result<void> save(const fs::path& path, const McpFile& file) {
  if (path.has_parent_path())
    if (auto err = files::create_dirs(path.parent_path()))
      return std::unexpected(fmt::format("Could not create the config folder: {}", *err));
  auto tmp = path;
  // For "mcp.json" the temporary name is "mcp.json.tmp", in the same folder, so the rename stays
  // on one filesystem.
  tmp.replace_extension(".json.tmp");
  if (auto err = write_private(tmp, to_text(file)))
    return std::unexpected(fmt::format("Could not write mcp.json: {}", *err));
  platform::file_write::NameLoss loss(path);
  // If the rename fails, the temporary file is removed and the existing file is left as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = os_error(errno);
    (void)platform::file_write::remove_name(tmp);
    return std::unexpected(fmt::format("Could not save mcp.json: {}", e));
  }
  loss.done(true, true);
  return {};
}

Result<void> validate_name(std::string_view name) {
  // A name of exactly 64 characters passes; 65 characters, or an empty name, are refused.
  if (name.empty() || name.size() > 64)
    return std::unexpected(std::string("Name must be 1 to 64 characters."));
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return std::unexpected(std::string("Name can use only letters, digits, '-', '_' and '.'."));
  }
  return {};
}

}  // namespace engine_core::mcp
