/*
 * Reads test-only overrides from environment variables and hands them to the seam setters of the
 * engine and HTTP libraries. Name lookups and dials are answered by callbacks that reread
 * ZORVELLE_TEST_HOSTS and ZORVELLE_TEST_DIAL on every call, so tests can change them mid-run.
 * Every other variable is read once, when install_test_seams_from_environment runs. Lookups keep a
 * per-name count under a mutex to choose between the first answer and the later ones.
 */
#include "seams_from_environment.hpp"

#include "host/test_seams.hpp"

#include <engine_core/catalog/catalog.hpp>
#include <engine_core/gateway/registry.hpp>
#include <engine_core/mcp/client.hpp>
#include <engine_core/memory/memory.hpp>
#include <engine_core/packs/manifest.hpp>
#include <engine_core/runtime/runtime_port.hpp>
#include <http/client.hpp>
#include <http/test_seams.hpp>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace {

// Always returns at least one part: an empty text gives one empty part, and "a;;b" gives "a", ""
// and "b".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The value of the first key=value item whose key matches exactly; items without '=' are skipped.
std::optional<std::string> entry(const char* variable, std::string_view key) {
  const char* v = std::getenv(variable);
  if (!v) return std::nullopt;
  for (auto item : split(v, ';')) {
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::mutex lookups_mu;
// remove_name_seams does not clear these counts, so a name's later lookups keep getting the later
// answer.
std::map<std::string, int, std::less<>> lookups;  // per name, lookups answered so far

std::optional<http::Result<std::vector<std::string>>> lookup(std::string_view host) {
  auto answer = entry(kHostsVariable, host);
  if (!answer) return std::nullopt;
  auto stages = split(*answer, '>');
  int seen = 0;
  {
    std::lock_guard g(lookups_mu);
    auto it = lookups.try_emplace(std::string(host), 0).first;
    seen = it->second++;
  }
  // With "a>b>c" the first lookup of a name gets a and every later one c; a single stage such as
  // "a" answers every lookup.
  auto stage = stages[seen == 0 ? 0 : stages.size() - 1];
  if (stage.empty())
    return http::Result<std::vector<std::string>>(std::unexpected(std::string("Name or service not known")));
  std::vector<std::string> addresses;
  for (auto a : split(stage, ',')) addresses.emplace_back(a);
  return addresses;
}

std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view ip, std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::nullopt;
  // The key is built from the parsed address, so the variable must use its canonical text, with
  // brackets around IPv6, as in "[::1]:443".
  std::string key = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), port)
                                 : fmt::format("{}:{}", addr.to_string(), port);
  auto target = entry(kDialVariable, key);
  if (!target) return std::nullopt;
  // rfind, so a bracketed IPv6 target splits at its port colon; the brackets are then stripped.
  auto colon = target->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = target->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned to_port = 0;
  auto digits = std::string_view(*target).substr(colon + 1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), to_port);
  // A port that is not all digits, or is outside 1 to 65535, leaves the dial unchanged.
  if (err != std::errc() || end != digits.data() + digits.size() || to_port == 0 || to_port > 65535)
    return std::nullopt;
  return std::pair<std::string, std::uint16_t>(host, std::uint16_t(to_port));
}

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Opens the FIFO `path` (which waits for its other end), then reads it to its end.
void pass_fifo(const std::string& path, int mode) {
  // Opening a FIFO blocks until a peer opens the other end; the write side closes at once, while
  // the read side drains until the writer closes.
  int fd = ::open(path.c_str(), mode);
  if (fd < 0) return;
  char c;
  if (mode == O_RDONLY)
    while (::read(fd, &c, 1) > 0) {
    }
  ::close(fd);
}

}  // namespace

void install_test_seams_from_environment() {
  http::test_seams::set_lookup(lookup);
  http::test_seams::set_dial(dial);
  if (auto ca = variable("ZORVELLE_TEST_EXTRA_CA_FILE"); ca && !ca->empty()) http::set_extra_ca_file(*ca);
  if (auto key = variable("ZORVELLE_TEST_CATALOG_KEY")) engine_core::catalog::set_key_override(*key);
  if (auto key = variable("ZORVELLE_TEST_REGISTRY_KEY"))
    engine_core::gateway::set_registry_key_override(*key);
  if (auto port = variable("ZORVELLE_TEST_RUNTIME_PORT")) {
    auto number = std::strtoul(port->c_str(), nullptr, 10);
    // Values outside 1 to 65535, or text that is not a number (which strtoul turns into 0), leave
    // the port as it was.
    if (number > 0 && number < 65536) engine_core::ollama::set_port(static_cast<std::uint16_t>(number));
  }
  if (auto manifest = variable("ZORVELLE_TEST_PACK_MANIFEST"))
    engine_core::packs::set_manifest_file(*manifest);
  if (auto gate = variable("ZORVELLE_TEST_MCP_LINE_GATE"))
    engine_core::mcp::set_line_hook([dir = *gate](std::size_t length) {
      if (length < 1024 * 1024) return;
      pass_fifo(dir + "/entered", O_WRONLY);
      pass_fifo(dir + "/release", O_RDONLY);
    });
  if (auto settle = variable("ZORVELLE_TEST_MEMORY_SETTLE_MS"))
    engine_core::memory::set_settle_time(
        std::chrono::milliseconds(std::strtoull(settle->c_str(), nullptr, 10)));
  zorvelle_engine::test_seams::Overrides overrides;
  overrides.release_server = variable("ZORVELLE_TEST_RELEASE_SERVER");
  if (auto stall = variable("ZORVELLE_TEST_DOWNLOAD_STALL_MS"))
    overrides.download_stall = std::chrono::milliseconds(std::strtoull(stall->c_str(), nullptr, 10));
  if (auto retry = variable("ZORVELLE_TEST_PACK_RETRY_MS"))
    overrides.pack_retry = std::chrono::milliseconds(std::strtoull(retry->c_str(), nullptr, 10));
  if (auto stall = variable("ZORVELLE_TEST_BACKUP_STALL_MS"))
    overrides.backup_stall = std::chrono::milliseconds(std::strtoull(stall->c_str(), nullptr, 10));
  if (auto poll = variable("ZORVELLE_TEST_STUDIO_POLL_MS"))
    overrides.studio_poll = std::chrono::milliseconds(std::strtoull(poll->c_str(), nullptr, 10));
  if (auto pause = variable("ZORVELLE_TEST_TELEGRAM_PAUSE_MS"))
    overrides.telegram_pause = std::chrono::milliseconds(std::strtoull(pause->c_str(), nullptr, 10));
  if (auto tick = variable("ZORVELLE_TEST_GATEWAY_TICK_MS"))
    overrides.gateway_tick = std::chrono::milliseconds(std::strtoull(tick->c_str(), nullptr, 10));
  if (auto step = variable("ZORVELLE_TEST_PHONE_STEP_MS"))
    overrides.phone_step = std::chrono::milliseconds(std::strtoull(step->c_str(), nullptr, 10));
  if (auto tick = variable("ZORVELLE_TEST_AIRDOCK_TICK_MS"))
    overrides.airdock_tick = std::chrono::milliseconds(std::strtoull(tick->c_str(), nullptr, 10));
  // Only the exact value "1" holds the scheduler; any other value, or none, clears the hold.
  overrides.airdock_hold = variable("ZORVELLE_TEST_AIRDOCK_HOLD") == std::optional<std::string>("1");
  if (auto port = variable("ZORVELLE_TEST_GATEWAY_PORT"))
    overrides.gateway_port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  zorvelle_engine::test_seams::set(std::move(overrides));
}

void remove_name_seams() {
  http::test_seams::set_lookup({});
  http::test_seams::set_dial({});
}

}  // namespace test_support
