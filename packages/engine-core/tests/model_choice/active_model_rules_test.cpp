// Model references, efforts, the runtime request profile and custom endpoint addresses.
#include <engine_core/model_choice/rules.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace engine_core::active_model;
using nlohmann::json;

// Builds strings of an exact length to probe the limits the cases below expect: 200 characters for
// a local name, 64 for a custom id and 120 for a zorvelle id.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ActiveModelRules, ChoiceTextForm) {
  // Each case pairs raw text with the Choice that parse should give, or nullopt for a rejection.
  // The prefix is case-sensitive, and outer white space is trimmed first, including the em space.
  // Length is measured differently per kind: a local name of 200 letters fails when one space
  // follows the colon, but a zorvelle id of 120 passes with spaces around it. Zorvelle ids refuse
  // spaces, slashes and non-ASCII, while custom ids take UTF-8.
  struct Case {
    std::string text;
    std::optional<Choice> want;
  } cases[] = {
      {"  local:llama3:8b  ", Choice::local("llama3:8b")},
      {"local:hf.co/org/model:Q4_K_M", Choice::local("hf.co/org/model:Q4_K_M")},
      {"local: my model ", Choice::local("my model")},
      {"local:" + repeat('a', 200), Choice::local(repeat('a', 200))},
      {"local:" + repeat('a', 201), std::nullopt},
      {"local:" + repeat(' ', 1) + repeat('a', 200), std::nullopt},  // spaces after the colon count
      {"local:" + repeat(' ', 5), std::nullopt},
      {"local:", std::nullopt},
      {"LOCAL:llama3", std::nullopt},
      {"Local:llama3", std::nullopt},
      {"custom:" + repeat('c', 64), Choice::custom(repeat('c', 64))},
      {"custom:" + repeat('c', 65), std::nullopt},
      {"custom:  ep 1  ", Choice::custom("ep 1")},
      {"custom:\xC3\xA9t\xC3\xA9", Choice::custom("\xC3\xA9t\xC3\xA9")},
      {"zorvelle:" + repeat('z', 120), Choice::zorvelle(repeat('z', 120))},
      {"zorvelle:" + repeat('z', 121), std::nullopt},
      {"zorvelle:   " + repeat('z', 120) + "  ",
       Choice::zorvelle(repeat('z', 120))},  // limit on the trimmed id
      {"zorvelle:claude-haiku-5.5_x", Choice::zorvelle("claude-haiku-5.5_x")},
      {"zorvelle:has space", std::nullopt},
      {"zorvelle:caf\xC3\xA9", std::nullopt},
      {"zorvelle:a/b", std::nullopt},
      {"zorvelle:", std::nullopt},
      {"default", std::nullopt},
      {"", std::nullopt},
      {"llama3", std::nullopt},
      {"\xE2\x80\x83local:x\xE2\x80\x83", Choice::local("x")},  // Unicode white space (em space)
  };
  // Streaming the text into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(Choice::parse(c.text), c.want) << c.text;

  // text() puts the prefix back before the stored value as it is. So a local name with its own
  // colon round-trips, because parse splits at the first colon, as "local:llama3:8b" giving
  // "llama3:8b" shows.
  EXPECT_EQ(Choice::local("a:b").text(), "local:a:b");
  EXPECT_EQ(Choice::custom("e1").text(), "custom:e1");
  EXPECT_EQ(Choice::zorvelle("h").text(), "zorvelle:h");
}

TEST(ActiveModelRules, Effort) {
  using Opt = std::optional<std::string>;
  // clean_session_effort returns either an optional effort or an error text. A missing value, an
  // empty or blank one and "default" all mean no effort. The six names pass after spaces, tabs and
  // newlines are trimmed.
  struct Case {
    std::optional<std::string_view> value;
    Opt want;
  } ok[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"default", std::nullopt},
      {" default ", std::nullopt},
      {"off", "off"},
      {"low", "low"},
      {" medium ", "medium"},
      {"high", "high"},
      {"\txhigh\n", "xhigh"},
      {"max", "max"},
  };
  for (const auto& c : ok) {
    auto r = clean_session_effort(c.value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  // Matching is case-sensitive, so "High" and "Default" fail. The message echoes the trimmed
  // value, so " High " shows as "High".
  EXPECT_EQ(clean_session_effort(" High ").error(),
            "Unknown effort: High. Use off, low, medium, high, xhigh or max.");
  EXPECT_EQ(clean_session_effort("Default").error(),
            "Unknown effort: Default. Use off, low, medium, high, xhigh or max.");
  EXPECT_EQ(clean_session_effort("none").error(),
            "Unknown effort: none. Use off, low, medium, high, xhigh or max.");
}

TEST(ActiveModelRules, ApplyProfile) {
  // apply_profile_to rewrites the body in place and sets model to the alias. The effort maps as
  // follows: max and xhigh to "high", off or none to "none", and low, medium and high as they are.
  // chat_template_kwargs is always removed. Only a boolean enable_thinking of false forces "none",
  // as the first case turns medium into "none"; the string "false" or an array does not. Bodies
  // that are not objects stay untouched.
  struct Case {
    const char* body;
    std::optional<std::string_view> effort;
    const char* want;
  } cases[] = {
      {R"({"model":"x","reasoning_effort":"high","chat_template_kwargs":{"enable_thinking":false}})",
       "medium", R"({"model":"zorvelle/active","reasoning_effort":"none"})"},
      {R"({"messages":[]})", "max", R"({"messages":[],"model":"zorvelle/active","reasoning_effort":"high"})"},
      {R"({})", "xhigh", R"({"model":"zorvelle/active","reasoning_effort":"high"})"},
      {R"({"reasoning_effort":"high"})", std::nullopt,
       R"({"model":"zorvelle/active","reasoning_effort":"none"})"},
      {R"({})", "off", R"({"model":"zorvelle/active","reasoning_effort":"none"})"},
      {R"({})", "low", R"({"model":"zorvelle/active","reasoning_effort":"low"})"},
      {R"({"chat_template_kwargs":{"enable_thinking":true}})", "medium",
       R"({"model":"zorvelle/active","reasoning_effort":"medium"})"},
      {R"({"chat_template_kwargs":{"enable_thinking":"false"}})", "high",
       R"({"model":"zorvelle/active","reasoning_effort":"high"})"},
      {R"({"chat_template_kwargs":[false]})", "high",
       R"({"model":"zorvelle/active","reasoning_effort":"high"})"},
      {R"([1,2])", "high", R"([1,2])"},
      {R"("text")", "high", R"("text")"},
  };
  for (const auto& c : cases) {
    // The comparison is of json values, so key order in the result does not matter.
    json body = json::parse(c.body);
    apply_profile_to(body, kActiveAlias, c.effort);
    EXPECT_EQ(body, json::parse(c.want)) << c.body;
  }
}

TEST(ActiveModelRules, LoadFailure) {
  // Only statuses of 500 and above can be load failures: 499 with "out of memory" is not, 65535
  // is, and 200 never is. Phrases are matched case-sensitively, since "OUT OF MEMORY" fails. They
  // may sit inside a JSON error body. A plain "internal error" does not count.
  struct Case {
    std::uint16_t status;
    const char* text;
    bool failure;
  } cases[] = {
      {499, "out of memory", false},
      {500, "OUT OF MEMORY", false},
      {503, "llama-server exited", true},
      {500, "{\"error\":\"error loading model: bad file\"}", true},
      {500, "failed to load", true},
      {502, "runner process has terminated: exit 2", true},
      {500, "ggml: unable to allocate buffer", true},
      {500, "out of memory", true},
      {500, "internal error", false},
      {200, "error loading model", false},
      {65535, "failed to load", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_load_failure(c.status, c.text), c.failure) << c.status << " " << c.text;
}

// These are the exact error texts that normalize_base_url returns. kMsg1 is for text with no
// parsable https URL or no host, kMsg2 for another scheme, kMsg3 for a user name or password,
// kMsg4 for local names and kMsg5 for IP literals.
const std::string kMsg1 =
    "Enter the full address of an OpenAI-compatible API, for example https://api.openai.com/v1.";
const std::string kMsg2 = "The address must start with https://, for example https://api.openai.com/v1.";
const std::string kMsg3 = "Remove the user name and password from the address. Put the key in API key.";
const std::string kMsg4 =
    "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed. Use the "
    "provider's "
    "https address, for example https://api.openai.com/v1.";
// kMsg5 is built on kMsg4, so an IP address gets both sentences.
const std::string kMsg5 = "Use the provider's web address, not an IP address. " + kMsg4;

TEST(ActiveModelRules, BaseAddress) {
  // Accepted text is trimmed and loses trailing slashes, even several. The case of the scheme,
  // host and path, the port and the query are all kept. A host in non-ASCII letters stays as
  // typed. The xn-- host is refused with kMsg4, like the other .example names in LocalNames.
  // Hex-dotted and bare-decimal hosts count as IP addresses, as do bracketed IPv6 ones. A
  // single-label host is local.
  struct Case {
    const char* text;
    std::string want;  // the address, or the message
    bool ok;
  } cases[] = {
      {"HTTPS://Api.Example.COM/V1", "HTTPS://Api.Example.COM/V1", true},
      {"  https://api.example.com/v1///  ", "https://api.example.com/v1", true},
      {"https://api.example.com/", "https://api.example.com", true},
      {"https://xn--bcher-kva.example/v1", kMsg4, false},
      {"https://b\xC3\xBC"
       "cher.de/v1",
       "https://b\xC3\xBC"
       "cher.de/v1",
       true},
      {"https://api.example.com:8443/v1?x=1", "https://api.example.com:8443/v1?x=1", true},
      {"http://api.example.com/v1", kMsg2, false},
      {"ftp://api.example.com", kMsg2, false},
      {"https://user@api.example.com", kMsg3, false},
      {"https://user:pw@api.example.com", kMsg3, false},
      {"https://:pw@api.example.com", kMsg3, false},
      {"https://8.8.8.8/v1", kMsg5, false},
      {"https://192.168.1.10/v1", kMsg5, false},
      {"https://[2606:4700::1111]/v1", kMsg5, false},
      {"https://[::1]/", kMsg5, false},
      {"https://0x7f.1", kMsg5, false},
      {"https://2130706433", kMsg5, false},
      {"https://localhost/v1", kMsg4, false},
      {"https://LocalHost:8080", kMsg4, false},
      {"https://myserver/v1", kMsg4, false},
      {"https://printer.local./v1", kMsg4, false},
      {"https://gpu.corp", kMsg4, false},
      {"https://a.b.intranet", kMsg4, false},
      {"not a url", kMsg1, false},
      {"", kMsg1, false},
      {"api.example.com/v1", kMsg1, false},
      {"https://", kMsg1, false},
  };
  // A success is compared with the normalized address, a failure with the exact message.
  for (const auto& c : cases) {
    auto r = normalize_base_url(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.want) << c.text;
    }
  }
}

TEST(ActiveModelRules, LocalNames) {
  // Local names cover the empty name, ".", single-label names and the listed suffixes. Matching
  // ignores case and a trailing dot. The false cases show that a suffix must match whole labels:
  // "local.com" and "x.localx" are not local.
  for (const char* yes :
       {"", ".", "localhost", "LOCALHOST.", "server", "printer.local", "printer.local.", "Box.LAN", "a.home",
        "x.corp", "x.test", "1.0.0.127.in-addr.arpa", "x.private", "x.invalid", "x.example", "x.internal",
        "x.intranet", "a.localhost", "a.localdomain"})
    EXPECT_TRUE(is_local_name(yes)) << yes;
  for (const char* no :
       {"api.openai.com", "example.com", "local.com", "corp.io", "x.localx", "xn--bcher-kva.de"})
    EXPECT_FALSE(is_local_name(no)) << no;
}

TEST(ActiveModelRules, Origins) {
  // origin_of lowercases the scheme and host and drops the path, query and credentials. It drops a
  // default port (443 for https, 80 for http) and keeps any other. It lowercases and brackets IPv6
  // hosts. A mailto URL yields the text "null", and unparsable or empty text yields nullopt.
  EXPECT_EQ(origin_of("https://Api.Example.com:443/v1/x?y"), "https://api.example.com");
  EXPECT_EQ(origin_of(" https://api.example.com/v1 "), "https://api.example.com");
  EXPECT_EQ(origin_of("https://api.example.com:8443/v1"), "https://api.example.com:8443");
  EXPECT_EQ(origin_of("http://api.example.com:80/"), "http://api.example.com");
  EXPECT_EQ(origin_of("https://user:pw@api.example.com/"), "https://api.example.com");
  EXPECT_EQ(origin_of("https://[2001:DB8::1]:444/"), "https://[2001:db8::1]:444");
  EXPECT_EQ(origin_of("mailto:someone@example.com"), "null");
  EXPECT_EQ(origin_of("not a url"), std::nullopt);
  EXPECT_EQ(origin_of(""), std::nullopt);
}

TEST(ActiveModelRules, EndpointIds) {
  // Fifty calls each give 12 lowercase hex characters. The set reaching 50 shows that none
  // repeated in this sample.
  std::set<std::string> seen;
  for (int k = 0; k < 50; ++k) {
    std::string id = new_endpoint_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
