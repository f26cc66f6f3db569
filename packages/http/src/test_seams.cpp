/*
 * Keeps two process-wide hooks, one for name lookup and one for dialing, that can be swapped at
 * any time under one mutex. Each query copies the hook while holding the lock and calls the copy
 * after releasing it, so a hook may itself call set_lookup or set_dial without deadlock. An empty
 * hook makes the query return nullopt.
 */
#include <http/test_seams.hpp>

#include <boost/asio/ip/address.hpp>

#include <mutex>

namespace http::test_seams {

namespace {

std::mutex hooks_mu;
Lookup lookup_hook;
Dial dial_hook;

}  // namespace

void set_lookup(Lookup lookup) {
  std::lock_guard g(hooks_mu);
  lookup_hook = std::move(lookup);
}

void set_dial(Dial dial) {
  std::lock_guard g(hooks_mu);
  dial_hook = std::move(dial);
}

std::optional<Result<std::vector<std::string>>> lookup(std::string_view host) {
  Lookup hook;
  {
    std::lock_guard g(hooks_mu);
    if (!lookup_hook) return std::nullopt;
    hook = lookup_hook;
  }
  return hook(host);
}

std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view ip, std::uint16_t port) {
  Dial hook;
  {
    std::lock_guard g(hooks_mu);
    if (!dial_hook) return std::nullopt;
    hook = dial_hook;
  }
  auto to = hook(ip, port);
  if (!to) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(to->first, ec);
  // A redirect counts only if it names a loopback literal with a nonzero port; any other answer
  // gives nullopt, the same as having no hook.
  if (ec || !address.is_loopback() || to->second == 0) return std::nullopt;
  // The address goes back in the form make_address parsed it into, not as the hook wrote it.
  return std::pair<std::string, std::uint16_t>(address.to_string(), to->second);
}

}  // namespace http::test_seams
