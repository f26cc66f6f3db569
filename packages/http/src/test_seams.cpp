#include <http/test_seams.hpp>

#ifdef ZORVELLE_TEST_SEAMS
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#endif

namespace http::test_seams {

#ifdef ZORVELLE_TEST_SEAMS
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string_view> entry(const char* variable, std::string_view key) {
  const char* v = std::getenv(variable);
  if (!v) return std::nullopt;
  for (auto item : split(v, ';')) {
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
  }
  return std::nullopt;
}

std::mutex lookups_mu;
std::map<std::string, int, std::less<>> lookups;  // per name, lookups answered so far

}  // namespace

std::optional<Result<std::vector<std::string>>> lookup(std::string_view host) {
  auto answer = entry(hosts_variable, host);
  if (!answer) return std::nullopt;
  auto stages = split(*answer, '>');
  int seen = 0;
  {
    std::lock_guard g(lookups_mu);
    auto it = lookups.try_emplace(std::string(host), 0).first;
    seen = it->second++;
  }
  auto stage = stages[seen == 0 ? 0 : stages.size() - 1];
  if (stage.empty())
    return Result<std::vector<std::string>>(std::unexpected(std::string("Name or service not known")));
  std::vector<std::string> addresses;
  for (auto a : split(stage, ',')) addresses.emplace_back(a);
  return addresses;
}

std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view ip, std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::nullopt;
  std::string key = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), port)
                                 : fmt::format("{}:{}", addr.to_string(), port);
  auto target = entry(dial_variable, key);
  if (!target) return std::nullopt;
  auto colon = target->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = target->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto to = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || !to.is_loopback()) return std::nullopt;
  int to_port = std::atoi(std::string(target->substr(colon + 1)).c_str());
  if (to_port <= 0 || to_port > 65535) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(to.to_string(), std::uint16_t(to_port));
}

#else

std::optional<Result<std::vector<std::string>>> lookup(std::string_view) { return std::nullopt; }
std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view, std::uint16_t) {
  return std::nullopt;
}

#endif

}  // namespace http::test_seams
