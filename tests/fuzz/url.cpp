// Any text as an absolute URL, as a reference against a base, and as a host. A URL that
// parses serialises to text that parses again to the same URL.
#include <http/url.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_round_trip(const http::Result<http::Url>& url) {
  if (!url) return;
  auto again = http::Url::parse(url->href());
  if (!again || again->href() != url->href() || again->host() != url->host() || again->port() != url->port())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto base = *http::Url::parse("https://user@example.com:8443/a/b/c?q=1");
  check_round_trip(http::Url::parse(text));
  check_round_trip(http::Url::parse(text, base));
  (void)http::parse_host(text);
  return 0;
}
