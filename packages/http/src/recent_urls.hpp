#pragma once
// The last addresses one thread parsed. The engine sends to the same few (the local
// runtime's) on every chat, and parsing one builds and checks its host again each time.
#include <http/url.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace http::detail {

class RecentUrls {
 public:
  static constexpr std::size_t kSize = 4;

  // `secret_in_address`: the caller knows the address holds a secret (a bot's token in its path).
  Result<Url> parse(std::string_view text, bool secret_in_address) {
    for (std::size_t i = 0; i < used_; ++i)
      if (kept_[i].first == text) return kept_[i].second;
    auto url = Url::parse(text);
    if (url && !secret_in_address && keepable(text, *url)) {
      kept_[next_] = {std::string(text), *url};
      next_ = (next_ + 1) % kSize;
      if (used_ < kSize) ++used_;
    }
    return url;
  }

  bool holds(std::string_view text) const {
    for (std::size_t i = 0; i < used_; ++i)
      if (kept_[i].first == text) return true;
    return false;
  }

  // Only addresses on this computer, which the cache is for, and none that may carry a
  // credential (a user part, a query): any other address's path may hold a secret too, and
  // nothing keeps it in memory past its request.
  static bool keepable(std::string_view text, const Url& url) {
    if (text.find_first_of("@?#") != std::string_view::npos) return false;
    switch (url.host_kind()) {
      case Url::HostKind::ipv4:
        return url.host().starts_with("127.");
      case Url::HostKind::ipv6:
        return url.host() == "[::1]";
      case Url::HostKind::domain:
        return url.host() == "localhost";
      default:
        return false;
    }
  }

 private:
  std::array<std::pair<std::string, Url>, kSize> kept_;
  std::size_t used_ = 0, next_ = 0;
};

// This thread's.
RecentUrls& recent_urls();

}  // namespace http::detail
