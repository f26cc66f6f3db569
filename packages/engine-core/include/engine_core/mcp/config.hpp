#pragma once
// mcp.json: the user's MCP servers, read strictly (a known key twice fails, wrong types
// fail, keys we do not know are kept and written back after the known ones) and written
// whole, privately, through mcp.json.tmp.
#include <engine_core/model_choice/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::mcp {

template <class T>
using Result = std::expected<T, std::string>;

// A change of mcp.json that was refused (the message says what to fix) or that the disk did
// not take (`unsaved`; the file is as it was).
struct ChangeError {
  std::string message;
  bool unsaved = false;
};
template <class T>
using Change = std::expected<T, ChangeError>;

struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool disabled = false;
  std::map<std::string, nlohmann::json> other;  // e.g. "url", "projectFolder"

  bool operator==(const McpServerConfig&) const = default;
};

struct McpFile {
  std::map<std::string, McpServerConfig> servers;  // "mcpServers"
  std::map<std::string, nlohmann::json> other;
};

Result<McpFile> load(const std::filesystem::path& path);
Result<void> save(const std::filesystem::path& path, const McpFile& file);
Result<void> validate_name(std::string_view name);

// The file's text as save writes it.
std::string to_text(const McpFile& file);
// One server as the file holds it: command, args, env, cwd when set, disabled when true,
// then the other keys.
nlohmann::ordered_json to_json(const McpServerConfig& c);

// Readers shared with request bodies.
active_model::strict::Status read_into(McpServerConfig& out, const active_model::strict::Node& n);
using active_model::strict::to_json;

}  // namespace engine_core::mcp
