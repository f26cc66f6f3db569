/*
 * Gates outgoing connections by host: loopback names always pass, and any other host goes to an
 * optional process-wide policy, where no policy lets every host through. The policy sits behind a
 * shared_ptr swapped under an exclusive lock. Readers copy the pointer under a shared lock and
 * call it after releasing the lock, so a swap never destroys a policy mid-call and a policy that
 * installs a new one cannot deadlock.
 */
#include <engine_core/common/net.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace engine_core::net {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::shared_mutex policy_mu;
std::shared_ptr<const HostPolicy> policy;  // none: every host is allowed

}  // namespace

bool is_loopback(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // The brackets stripped above let a URL host such as "[::1]" compare as "::1"; nothing left
  // means not loopback.
  if (host.empty()) return false;
  auto h = ascii_lower(host);
  return h == "::1" || h == "localhost" || h.starts_with("127.") || h.ends_with(".localhost");
}

void set_host_policy(HostPolicy p) {
  auto next = p ? std::make_shared<const HostPolicy>(std::move(p)) : nullptr;
  std::unique_lock lock(policy_mu);
  policy = std::move(next);
}

bool host_allowed(std::string_view host) {
  if (is_loopback(host)) return true;
  // The policy always receives the host in ASCII lower case.
  std::shared_ptr<const HostPolicy> current;
  {
    std::shared_lock lock(policy_mu);
    current = policy;
  }
  // The policy runs outside the lock.
  return !current || (*current)(ascii_lower(host));
}

http::Result<void> check_host(std::string_view host, std::string_view purpose) {
  if (is_loopback(host)) return {};
  if (host_allowed(host)) return {};
  return std::unexpected(fmt::format("This app does not connect to {}. The connection was blocked.", host));
}

http::Result<void> check(std::string_view url, std::string_view purpose) {
  auto parsed = http::Url::parse(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid address: {}", parsed.error()));
  return check_host(parsed->host(), purpose);
}

http::ClientBuilder client_builder(std::string purpose) {
  auto policy = http::RedirectPolicy::checked(
      [purpose = std::move(purpose)](const http::Url& target,
                                     const std::vector<http::Url>& chain) -> http::Result<void> {
        // A redirect is refused once the chain reaches http::max_redirect_chain entries; otherwise
        // its target host goes through the same check as the first request.
        if (chain.size() >= http::max_redirect_chain)
          return std::unexpected(std::string(http::too_many_redirects));
        return check_host(target.host(), purpose);
      });
  return http::Client::builder().redirect(std::move(policy));
}

}  // namespace engine_core::net
