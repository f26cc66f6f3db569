// The URL reader must agree with browsers on hosts: the guard decides on what it returns.
#include <http/url.hpp>

#include <gtest/gtest.h>

namespace {

// One row of the host table: exactly one of host and error is set, and the loop picks its branch
// by whether host is null.
struct HostCase {
  const char* url;
  const char* host;  // expected host, or nullptr when parsing fails
  // Expected error text, compared as a whole string with what parse returns; null for rows that
  // parse.
  const char* error;
};

TEST(Url, HostsAsBrowsersReadThem) {
  const HostCase cases[] = {
      {"http://127.1/", "127.0.0.1", nullptr},
      {"http://0x7f.1/", "127.0.0.1", nullptr},
      {"http://0177.0.0.1/", "127.0.0.1", nullptr},
      {"http://2130706433/", "127.0.0.1", nullptr},
      {"http://127.0.0.1./", "127.0.0.1", nullptr},
      {"http://[::1]:8080/", "[::1]", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", nullptr},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", nullptr},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", nullptr},
      {"http://BÜCHER.example/", "xn--bcher-kva.example", nullptr},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example", nullptr},
      {"https://Example.COM/", "example.com", nullptr},
      {"http://%6c%6f%63%61%6c%68%6f%73%74/", "localhost", nullptr},
      {"http://exa mple.com/", nullptr, "invalid domain character"},
      {"http://exa%3Cmple.com/", nullptr, "invalid domain character"},
      {"http://ex<ample.com/", nullptr, "invalid domain character"},
      {"http://", nullptr, "empty host"},
      {"https://:443/", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"http://256.0.0.1/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com", nullptr},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3]/", nullptr, "invalid IPv6 address"},
      {"http://xn--a.example/", nullptr, "invalid international domain name"},
      {"http://example.com:99999/", nullptr, "invalid port number"},
      {"http://example.com:8a/", nullptr, "invalid port number"},
  };
  for (const auto& c : cases) {
    auto u = http::Url::parse(c.url);
    if (c.host) {
      // The streamed message is built only when the assertion fails, so u.error() is read only
      // when u holds an error; ASSERT stops the test at the first row that does not parse.
      ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
      EXPECT_EQ(u->host(), c.host) << c.url;
    } else {
      // Likewise u->href() is streamed only on failure, that is only when u unexpectedly holds a
      // URL.
      ASSERT_FALSE(u.has_value()) << c.url << " parsed as " << u->href();
      EXPECT_EQ(u.error(), c.error) << c.url;
    }
  }
}

TEST(Url, RelativeNeedsABase) {
  // Without a base, every form lacking a scheme fails with one message, including the empty string
  // and a scheme-relative //host.
  for (const char* text : {"foo/bar", "/path", "//example.com/x", ""}) {
    auto u = http::Url::parse(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error(), "relative URL without a base") << text;
  }
}

// href drops the fragment and percent-encodes spaces; target is the path plus query for the
// request line; port_or_default gives 80 or 443 when no port is kept, as with the explicit :80
// that vanishes from href.
TEST(Url, SerialisesForTheRequestLine) {
  struct Case {
    const char* url;
    const char* href;
    const char* target;
    std::uint16_t port;
  } cases[] = {
      {"HTTP://Example.com:80", "http://example.com/", "/", 80},
      {"https://example.com:8443/a b?q=1 2#frag", "https://example.com:8443/a%20b?q=1%202", "/a%20b?q=1%202",
       8443},
      {"http:\\\\example.com\\a\\b?x=\\", "http://example.com/a/b?x=%5C", "/a/b?x=%5C", 80},
      {"http:example.com/p", "http://example.com/p", "/p", 80},
      {"https://bücher.example/ü", "https://xn--bcher-kva.example/%C3%BC", "/%C3%BC", 443},
  };
  for (const auto& c : cases) {
    auto u = http::Url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->target(), c.target);
    EXPECT_EQ(u->port_or_default(), c.port);
  }
}

// A scheme with no authority still parses; host then reads as empty and host_kind as none rather
// than failing.
TEST(Url, HostlessUrlsHaveAnEmptyHost) {
  for (const char* text : {"data:text/plain,hello", "mailto:someone@example.com"}) {
    auto u = http::Url::parse(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
    EXPECT_EQ(u->host(), "");
    EXPECT_EQ(u->host_kind(), http::Url::HostKind::none);
  }
}

// References resolve against the base's directory: "d" replaces the last segment c, ".." climbs
// one more segment, and a query-only reference keeps the whole path.
TEST(Url, ResolvesAgainstABase) {
  auto base = http::Url::parse("http://example.com/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* href;
  } cases[] = {
      {"d", "http://example.com/a/b/d"},
      {"../d?x=1", "http://example.com/a/d?x=1"},
      {"/root", "http://example.com/root"},
      {"?only=query", "http://example.com/a/b/c?only=query"},
      {"//other.example/p", "http://other.example/p"},
      {"//BÜCHER.example", "http://xn--bcher-kva.example/"},
      {"https://secure.example/x", "https://secure.example/x"},
      {"http:sibling", "http://example.com/a/b/sibling"},
  };
  for (const auto& c : cases) {
    // The two-argument parse resolves the reference against base; a scheme-relative reference
    // takes only the base's scheme.
    auto u = http::Url::parse(c.ref, *base);
    ASSERT_TRUE(u.has_value()) << c.ref << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.ref;
  }
  // "//" names an empty authority, so resolution fails with the same empty host error as an
  // absolute URL does.
  auto bad = http::Url::parse("//", *base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "empty host");
}

}  // namespace
