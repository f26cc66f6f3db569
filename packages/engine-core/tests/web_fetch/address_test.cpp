/*
 * Tests the web-fetch classifiers. is_public judges IPv4 and IPv6 address texts and is_public_v4
 * judges octets; is_local_name judges host names by their ending; readable and is_html judge a
 * content type and, for HTML, the start of the text. Each table feeds one function and names the
 * failing input.
 */
#include <engine_core/web_fetch/web_fetch.hpp>

#include <gtest/gtest.h>

namespace {

using namespace engine_core::web_fetch;

// Rows mostly come in pairs on each side of a range edge. IPv6 forms that embed an IPv4 address
// are judged by that address, except the IPv4-compatible form, which is refused outright. Square
// brackets are accepted, while a host name or empty text is never public.
TEST(WebFetchAddress, PublicAtEveryRangeEdge) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.9", false},
      {"192.0.1.0", true},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.255", false},
      {"240.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      // IPv4-compatible: refused whatever it carries.
      {"::10.0.0.1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      {"::1:0:0:1", true},
      // NAT64, well-known prefix and local-use /48 (any of its prefix lengths), and 6to4.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1:7f00:1::", false},
      {"64:ff9b:1:7f:0:100::", false},
      {"64:ff9b:1:0:7f:0:100:0", false},
      {"64:ff9b:1:808:8:808:808:0", true},
      {"64:ff9b:2::7f00:1", true},
      {"2002:7f00:1::", false},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"2003:7f00:1::", true},
      // IPv4-translated (SIIT), Teredo and site-local.
      {"::ffff:0:7f00:1", false},
      {"::ffff:0:a00:1", false},
      {"::ffff:0:808:808", true},
      {"::fffe:0:808:808", true},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001::", false},
      {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:1::1", true},
      {"fec0::1", false},
      {"fe7f:ffff::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fd00::1", false},
      {"fc00::", false},
      {"fbff::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"ff02::1", false},
      {"feff::1", false},
      {"2606:4700::1111", true},
      {"[::1]", false},
      {"[2606:4700::1111]", true},
      {"example.com", false},
      {"", false},
  };
  // The string_view overload; the next two lines call the octet overload directly.
  for (const auto& c : cases) EXPECT_EQ(is_public(std::string_view(c.ip)), c.is_public) << c.ip;
  EXPECT_FALSE(is_public_v4({100, 64, 0, 1}));
  EXPECT_TRUE(is_public_v4({93, 184, 216, 34}));
}

// Local means localhost itself or a name ending in .localhost, .local, .lan, .internal or
// .home.arpa. Case and any number of trailing dots are ignored, while the bare suffixes other than
// localhost are not local.
TEST(WebFetchAddress, LocalNamesByTheirEnding) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"app.localhost", true},
      {"printer.local", true},
      {"nas.lan", true},
      {"box.internal", true},
      {"router.home.arpa", true},
      {"Router.Home.Arpa..", true},
      {"local", false},
      {"internal", false},
      {"lan", false},
      {"home.arpa", false},
      {"localhost.com", false},
      {"mylan", false},
      {"news.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_name(c.host), c.local) << c.host;
}

// An empty type counts as readable and case is ignored. Parameters are searched too, so
// octet-stream with a Markdown note is readable, while "texts/html" does not pass as text.
TEST(WebFetchContent, ReadableTypes) {
  struct Case {
    const char* type;
    bool readable;
  } cases[] = {
      {"", true},
      {"text/html; charset=utf-8", true},
      {"TEXT/PLAIN", true},
      {"application/ld+json", true},
      {"image/svg+xml", true},
      {"application/x-javascript", true},
      {"text/markdown", true},
      {"application/octet-stream; note=Markdown", true},  // parameters count too
      {"application/pdf", false},
      {"image/png", false},
      {"application/octet-stream", false},
      {"texts/html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readable(c.type), c.readable) << c.type;
}

// A text/html or xhtml type decides on its own. With no type, the text may start with whitespace,
// including a no-break space, and then a full "<!doctype html" in any case. A bare <html> is not
// enough, and a non-HTML type wins over the doctype.
TEST(WebFetchContent, HtmlByTypeOrByDoctypeWithoutOne) {
  struct Case {
    const char* type;
    const char* text;
    bool html;
  } cases[] = {
      {"text/html", "plain", true},
      {"application/xhtml+xml", "", true},
      {"", "  \n<!DOCTYPE HTML><p>x", true},
      {"", "\u00A0<!doctype html>", true},
      {"", "<!doctype htm", false},
      {"", "<html><p>x", false},
      {"text/plain", "<!doctype html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_html(c.type, c.text), c.html) << c.type << " / " << c.text;
}

}  // namespace
