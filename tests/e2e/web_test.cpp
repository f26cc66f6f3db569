// Web pages and the web access choice, black-box: the real engine reads pages from fakes on
// loopback under public-looking names. The engine's test seams answer those names with
// public addresses and dial loopback in their place; nothing leaves the machine.
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

constexpr const char* kSite = "93.184.216.34";    // news.example and hop.example
constexpr const char* kSecure = "93.184.216.36";  // secure.example
constexpr const char* kRebind = "93.184.216.35";  // rebind.example, on its first lookup only
// Refusal text for targets blocked by their written form; targets blocked only after lookup get a
// different message below.
const std::string kLocal = "Pages on this computer or the local network cannot be read.";
// The largest body the tests expect read whole: a page of this size is not truncated, one byte
// more is.
constexpr std::size_t kBodyLimit = 2097152;

FakeResponse typed(std::string type, std::string body) {
  FakeResponse r;
  r.chunks.push_back(std::move(body));
  // An empty type sends no Content-Type header at all, for the untyped and doctype pages.
  if (!type.empty()) r.header("Content-Type", std::move(type));
  return r;
}

// An HTML page of exactly `size` bytes whose visible text is "ok" and then `tail`, which
// ends the page.
std::string page_of(std::size_t size, const std::string& tail) {
  const std::string head = "<p>ok</p><!--", close = "-->";
  // With size 20 and a two-byte tail: head 13 and close 3 leave 2 filler bytes, for 13+2+3+2 = 20.
  // The filler sits inside an HTML comment, so size must be at least the three parts together.
  return head + std::string(size - head.size() - close.size() - tail.size(), 'x') + close + tail;
}

// IPv6 forms that carry 127.0.0.1: IPv4-compatible, IPv4-translated, NAT64, 6to4 and
// Teredo (its client address inverted); and a site-local address.
const std::string kEmbedded[] = {"::127.0.0.1",   "::ffff:0:7f00:1", "64:ff9b::7f00:1",
                                 "2002:7f00:1::", "2001:0:4136:e378:8000:63bf:80ff:fffe", "fec0::1"};

// Each of them on port 80 leads to the loopback fake at `port`, so a fetch that let one
// through would reach it.
std::string embedded_dials(std::uint16_t port) {
  std::string out;
  // Each entry maps one embedded form on port 80 to the site fake's loopback port; it starts with
  // a separator because it follows the constructor's last dial entry.
  for (const auto& a : kEmbedded) out += ";[" + a + "]:80=127.0.0.1:" + std::to_string(port);
  return out;
}

// Fakes and settings shared by the web tests. The CA issues secure.example's certificate and the
// ide client is registered in the home before any engine starts; the site fake serves / and
// everything else through hop, the secure fake one page over TLS, and the inner fake has no
// routes, so any request there shows up only in its count.
class WebE2e : public ::testing::Test {
 protected:
  WebE2e() : secure_(ca_.issue({"secure.example"})), ide_secret_(register_client(home_.path(), "ide")) {
    site_.route("/", [](const FakeRequest&) {
      return typed("text/html; charset=utf-8",
                   "<html><head><title>T</title></head><body><h2>Intro</h2><p>Hello</p></body></html>");
    });
    site_.fallback([](const FakeRequest& r) { return hop(r); });
    secure_.route("/", [](const FakeRequest&) { return typed("text/plain", "over tls"); });
    const auto site = std::to_string(site_.port()), inner = std::to_string(inner_.port());
    // HOSTS maps names to the addresses a lookup returns: commas separate several addresses, an
    // empty list means the name is not found, and > gives the first lookup's answer and then the
    // later ones'. mixed.example and nat64.example resolve to addresses the engine must refuse
    // after lookup.
    env_ = {
        {"ZORVELLE_TEST_HOSTS", std::string("news.example=") + kSite + ";hop.example=" + kSite +
                                    ";secure.example=" + kSecure + ";mixed.example=" + kSite +
                                    ",10.0.0.5;unknown.example=;rebind.example=" + kRebind + ">127.0.0.1" +
                                    ";nat64.example=64:ff9b::a00:5"},
        // rebind.example's port is the inner fake's: a second lookup would reach it.
        {"ZORVELLE_TEST_DIAL", std::string(kSite) + ":80=127.0.0.1:" + site + ";" + kSecure +
                                   ":443=127.0.0.1:" + std::to_string(secure_.port()) + ";" + kRebind + ":" +
                                   inner + "=127.0.0.1:" + site + ";8.8.8.8:80=127.0.0.1:" + site +
                                   embedded_dials(site_.port())},
        {"ZORVELLE_TEST_EXTRA_CA_FILE", ca_.ca_file().string()},
    };
  }

  // "/hop/<n>": n more redirects, relative and absolute by turns; other paths as below.
  static FakeResponse hop(const FakeRequest& r) {
    const std::string& p = r.path;
    if (p.starts_with("/hop/")) {
      int n = std::stoi(p.substr(5));
      // Example: /hop/5 redirects absolutely to hop.example/hop/4, then relatively to /hop/3, and
      // so on, until /hop/0 answers after six requests in all. A non-numeric n makes stoi throw.
      if (n == 0) return typed("text/plain", "arrived");
      auto next = "/hop/" + std::to_string(n - 1);
      return FakeResponse::redirect(302, n % 2 ? "http://hop.example" + next : next);
    }
    if (p == "/to-private") return FakeResponse::redirect(302, "http://10.0.0.1/");
    if (p == "/to-loopback") return FakeResponse::redirect(301, "http://127.0.0.1:9/");
    // Thirteen characters skip /to-embedded/; the rest becomes the bracketed IPv6 host of the
    // redirect.
    if (p.starts_with("/to-embedded/")) return FakeResponse::redirect(302, "http://[" + p.substr(13) + "]/");
    // A redirect status without Location, and a 304, must be reported as the status rather than
    // followed.
    if (p == "/no-location") {
      FakeResponse moved;
      moved.status = 302;
      return moved;
    }
    if (p == "/not-modified") {
      FakeResponse same;
      same.status = 304;
      return same;
    }
    // The unclosed bracket makes the target unparsable.
    if (p == "/bad-location") return FakeResponse::redirect(302, "http://[::1");
    if (p == "/missing") return FakeResponse::text(404, "gone");
    if (p == "/pdf") return typed("application/pdf", "%PDF-1.7");
    if (p == "/svg") return typed("image/svg+xml", "<svg><title>S</title></svg>");
    if (p == "/doctype") return typed("", "  <!DOCTYPE HTML><head><title>D</title></head><p>x</p>");
    if (p == "/untyped") return typed("", "just <b>text</b>");
    // The bytes E9 and E8 are not UTF-8 on their own; the test expects each replaced by U+FFFD
    // even though a charset is declared.
    if (p == "/latin1") return typed("text/plain; charset=iso-8859-1", "caf\xE9 cr\xE8me");
    // Both pages end in the two-byte é; /over is one byte longer, so a cut at the limit splits it.
    if (p == "/exact") return typed("text/html", page_of(kBodyLimit, "\xC3\xA9"));
    if (p == "/over") return typed("text/html", page_of(kBodyLimit + 1, "\xC3\xA9"));
    std::string e;
    // 40000 two-byte characters, 80000 bytes; /40001 adds one more character, which the test
    // expects cut off with truncated set.
    for (int i = 0; i < 40000; ++i) e += "\xC3\xA9";
    if (p == "/40000") return typed("text/plain", e);
    if (p == "/40001") return typed("text/plain", e + "z");
    return FakeResponse::text(404, "no route");
  }

  // Each call launches a new engine on the shared home and environment.
  std::unique_ptr<RunningEngine> start() { return std::make_unique<RunningEngine>(home_.path(), env_); }

  HttpResponse as_ide(const RunningEngine& e, std::string_view method, std::string_view target,
                      std::string_view body = {}) const {
    return e.call_as(ide_secret_, method, target, body);
  }
  HttpResponse fetch(const RunningEngine& e, const std::string& url) const {
    return as_ide(e, "POST", "/engine/v1/web/fetch", json{{"url", url}}.dump());
  }
  // Zero means no fetch reached any fake, refused or not.
  std::size_t requests_at_fakes() const {
    return site_.request_count() + secure_.request_count() + inner_.request_count();
  }

  // Declaration order is initialization order: ca_ must come before secure_, and home_ before
  // ide_secret_, because the constructor's initializers use them.
  TempHome home_;
  TestCa ca_;
  FakeHttpServer site_, inner_;
  FakeHttpServer secure_;
  std::map<std::string, std::string> env_;
  std::string ide_secret_;
};

TEST_F(WebE2e, ReadsPublicPagesAsText) {
  auto e = start();
  auto r = fetch(*e, "http://news.example/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"url":"http://news.example/","title":"T","contentType":"text/html; charset=utf-8",)"
                    R"("text":"# Intro\n\nHello","truncated":false})");
  // The last request the site fake saw, which is this fetch's.
  auto sent = site_.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.headers.get("Accept"),
            "text/html,text/plain,application/json,text/markdown;q=0.9,*/*;q=0.5");
  EXPECT_EQ(sent.headers.get("User-Agent"), "ZorvelleEngine/0.1.0 (+https://zorvelle.com)");
  EXPECT_EQ(sent.headers.get("Host"), "news.example");
  EXPECT_TRUE(sent.body.empty());

  // Each case lists only the answer members it checks. The first case's surrounding spaces, tab
  // and no-break space are trimmed; plain-text, untyped and SVG pages get a null title, and the
  // SVG is passed through as text.
  struct Case {
    std::string url;
    json answer;  // members checked
  } cases[] = {
      {" \u00A0http://news.example/\t", {{"url", "http://news.example/"}, {"title", "T"}}},
      // Tested as news.example, connected under the name as written: still only to its address.
      {"http://News.Example./", {{"url", "http://news.example./"}, {"title", "T"}}},
      {"http://8.8.8.8/hop/0", {{"url", "http://8.8.8.8/hop/0"}, {"text", "arrived"}}},
      {"https://secure.example/",
       {{"url", "https://secure.example/"}, {"text", "over tls"}, {"title", nullptr}}},
      {"http://news.example/doctype", {{"contentType", ""}, {"title", "D"}, {"text", "x"}}},
      {"http://news.example/untyped",
       {{"contentType", ""}, {"title", nullptr}, {"text", "just <b>text</b>"}}},
      {"http://news.example/svg", {{"title", nullptr}, {"text", "<svg><title>S</title></svg>"}}},
      {"http://news.example/latin1", {{"text", "caf\uFFFD cr\uFFFDme"}, {"truncated", false}}},
      {"http://news.example/exact", {{"text", "ok\n\u00E9"}, {"truncated", false}}},
      // One byte more: the last character is cut in two, and so is the page.
      {"http://news.example/over", {{"text", "ok\n\uFFFD"}, {"truncated", true}}},
  };
  for (const auto& c : cases) {
    auto got = fetch(*e, c.url);
    ASSERT_EQ(got.status, 200) << c.url << ": " << got.body;
    auto answer = json::parse(got.body);
    for (const auto& [member, value] : c.answer.items())
      EXPECT_EQ(answer[member], value) << c.url << " " << member;
  }

  std::string e40000;
  for (int i = 0; i < 40000; ++i) e40000 += "\u00E9";
  // 40000 characters come back whole; one more sets truncated and keeps the first 40000.
  auto whole = json::parse(fetch(*e, "http://news.example/40000").body);
  EXPECT_EQ(whole["text"], e40000);
  EXPECT_EQ(whole["truncated"], false);
  auto cut = json::parse(fetch(*e, "http://news.example/40001").body);
  EXPECT_EQ(cut["text"], e40000);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(engine_log(home_.path()).find("web fetch for"), std::string::npos)
      << "success writes no log line";
}

TEST_F(WebE2e, NothingLocalIsReachedByNameAddressOrLookup) {
  auto e = start();
  // Message for names whose lookup gives a local address, as distinct from kLocal for targets
  // local as written.
  const std::string resolved_local =
      "This address points to this computer or the local network, so it cannot be read.";
  struct Case {
    std::string url;
    unsigned status;
    std::string code, message;
  } cases[] = {
      {"http://LOCALHOST./", 400, "blocked_address", kLocal},
      {"http://localhost:" + std::to_string(site_.port()) + "/", 400, "blocked_address", kLocal},
      {"http://printer.local/", 400, "blocked_address", kLocal},
      {"http://nas.lan/", 400, "blocked_address", kLocal},
      {"http://box.internal/", 400, "blocked_address", kLocal},
      {"http://router.home.arpa/", 400, "blocked_address", kLocal},
      {"http://[::1]/", 400, "blocked_address", kLocal},
      {"http://[::ffff:127.0.0.1]/", 400, "blocked_address", kLocal},
      {"http://192.0.0.9/", 400, "blocked_address", kLocal},
      {"http://100.64.0.1/", 400, "blocked_address", kLocal},
      {"http://0x7f.1/", 400, "blocked_address", kLocal},  // 127.0.0.1 in shorthand
      {"http://127.0.0.1:" + std::to_string(e->port()) + "/engine/v1/ping", 400, "blocked_address", kLocal},
      {"http://mixed.example/", 400, "blocked_address", resolved_local},
      {"http://nat64.example/", 400, "blocked_address", resolved_local},
      {"ftp://x.example/", 400, "blocked_address", "Only http and https pages can be read."},
      {"example.com/page", 400, "invalid_url", "This is not a valid web address."},
      {"http://unknown.example/", 502, "fetch_failed",
       "Could not find unknown.example: Name or service not known"},
  };
  // The embedded IPv6 forms are added as literal hosts, each expected refused by its written form.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& a : kEmbedded) all.push_back({"http://[" + a + "]/", 400, "blocked_address", kLocal});
  for (const auto& c : all) {
    auto r = fetch(*e, c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, error_body(c.code, c.message)) << c.url;
  }
  // No refused target, nor the unknown name, reached any fake.
  EXPECT_EQ(requests_at_fakes(), 0u);

  // Public on the first lookup, loopback after: the connection goes only where the tested
  // address leads, and the next fetch is refused at its lookup.
  const std::string rebind = "http://rebind.example:" + std::to_string(inner_.port()) + "/hop/0";
  auto first = fetch(*e, rebind);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(site_.request_count(), 1u);
  auto again = fetch(*e, rebind);
  EXPECT_EQ(again.body, error_body("blocked_address", resolved_local));
  EXPECT_EQ(inner_.request_count(), 0u);

  auto log = engine_log(home_.path());
  // Every refusal or failure code above is logged with the ide's name.
  for (auto code : {"blocked_address", "invalid_url", "fetch_failed"})
    EXPECT_NE(log.find(std::string("web fetch for ide refused or failed: ") + code), std::string::npos)
        << code;
}

TEST_F(WebE2e, RedirectsAreFollowedAndTestedHopByHop) {
  auto e = start();
  auto five = fetch(*e, "http://news.example/hop/5");
  ASSERT_EQ(five.status, 200) << five.body;
  EXPECT_EQ(json::parse(five.body)["url"], "http://hop.example/hop/0");
  EXPECT_EQ(json::parse(five.body)["text"], "arrived");
  // Six requests: /hop/5 down to /hop/0.
  EXPECT_EQ(site_.request_count(), 6u);

  // Six redirects fail while five pass, so at most five are followed; each redirect target is
  // checked like a first address, so local ones are refused with kLocal.
  struct Case {
    std::string path;
    unsigned status;
    std::string code, message;
  } cases[] = {
      {"/hop/6", 502, "fetch_failed", "The page redirected too many times."},
      {"/to-private", 400, "blocked_address", kLocal},
      {"/to-loopback", 400, "blocked_address", kLocal},
      {"/no-location", 502, "fetch_failed", "The page answered 302 Found."},
      {"/not-modified", 502, "fetch_failed", "The page answered 304 Not Modified."},
      {"/bad-location", 502, "fetch_failed", "The page redirected to an invalid address."},
      {"/missing", 502, "fetch_failed", "The page answered 404 Not Found."},
      {"/pdf", 400, "not_text", "This is not a text page (application/pdf)."},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each embedded form is also tried as a redirect target.
  for (const auto& a : kEmbedded) all.push_back({"/to-embedded/" + a, 400, "blocked_address", kLocal});
  for (const auto& c : all) {
    auto r = fetch(*e, "http://news.example" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, error_body(c.code, c.message)) << c.path;
  }
  EXPECT_NE(engine_log(home_.path()).find("web fetch for ide refused or failed: not_text"),
            std::string::npos);
}

// Adds the settings file's path and a read of the access setting as the ide, which must answer
// 200.
class WebSettingsE2e : public WebE2e {
 protected:
  fs::path file() const { return home_.data_root() / "engine/web.json"; }
  std::string access(const RunningEngine& e) const {
    auto r = as_ide(e, "GET", "/engine/v1/web/settings");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
};

TEST_F(WebSettingsE2e, AnythingButAKnownValueReadsAsAsk) {
  auto e = start();
  EXPECT_EQ(access(*e), R"({"access":"ask"})");
  EXPECT_FALSE(fs::exists(file())) << "reading creates nothing";
  // A wrong case, a number, a missing member, cut-off JSON and an array all read as ask.
  for (std::string text : {R"({"access":"ON"})", R"({"access":5})", "{}", R"({"access":)", R"(["on"])"}) {
    write_file(file(), text);
    EXPECT_EQ(access(*e), R"({"access":"ask"})") << text;
  }
  // Unknown members are ignored and dropped from the answer.
  write_file(file(), R"({"access":"off","other":1})");
  EXPECT_EQ(access(*e), R"({"access":"off"})");
}

TEST_F(WebSettingsE2e, OnlyTheHubChangesItAndEveryChangeIsAnnounced) {
  auto e = start();
  // Opened before the change so its announcement cannot be missed.
  EventReader events(*e);
  // e->call is accepted here, while the same PUT through as_ide below gets 403.
  auto put = e->call("PUT", "/engine/v1/web/settings", R"({"access":"on"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"access":"on"})");
  // Saved pretty-printed with a two-space indent, readable only by its owner, and with no .tmp
  // file left behind.
  EXPECT_EQ(read_file(file()), "{\n  \"access\": \"on\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  auto changed = events.next_of({"web.changed"});
  EXPECT_EQ(changed.data, json({{"access", "on"}}));
  EXPECT_EQ(access(*e), R"({"access":"on"})");

  // Refused: the file stays as it is and nothing is announced.
  for (auto body : {R"({"access":"ON"})", R"({"access":"always"})"}) {
    auto r = e->call("PUT", "/engine/v1/web/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, error_body("invalid_request", "access is off, ask or on.")) << body;
  }
  auto ide = as_ide(*e, "PUT", "/engine/v1/web/settings", R"({"access":"off"})");
  EXPECT_EQ(ide.status, 403);
  EXPECT_EQ(ide.body, error_body("hub_only", "Only Zorvelle Hub can do this."));
  auto shape = as_ide(*e, "PUT", "/engine/v1/web/settings", R"({"access":5})");
  EXPECT_EQ(shape.status, 422) << "the body is read before the caller is looked at";
  EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body")) << shape.body;
  EXPECT_EQ(read_file(file()), "{\n  \"access\": \"on\"\n}");

  // A missing member is "ask"; the same value twice is written and announced twice.
  EXPECT_EQ(e->call("PUT", "/engine/v1/web/settings", "{}").body, R"({"access":"ask"})");
  EXPECT_EQ(events.next_of({"web.changed"}).data, json({{"access", "ask"}}));
  EXPECT_EQ(read_file(file()), "{\n  \"access\": \"ask\"\n}");
  EXPECT_EQ(e->call("PUT", "/engine/v1/web/settings", "{}").status, 200);
  EXPECT_EQ(events.next_of({"web.changed"}).data, json({{"access", "ask"}}));

  // A write that cannot be made leaves the file whole and announces nothing.
  fs::create_directories(file().string() + ".tmp");
  auto failed = e->call("PUT", "/engine/v1/web/settings", R"({"access":"off"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["error"]["code"], "save_failed");
  EXPECT_EQ(read_file(file()), "{\n  \"access\": \"ask\"\n}");
  // With the directory gone, the same save succeeds and is announced.
  fs::remove(file().string() + ".tmp");
  EXPECT_EQ(e->call("PUT", "/engine/v1/web/settings", R"({"access":"off"})").status, 200);
  EXPECT_EQ(events.next_of({"web.changed"}).data, json({{"access", "off"}}));
}

}  // namespace
