/*
 * Tests that an app registry is accepted only when its payload text carries a valid detached
 * signature from the expected key, and that the verified payload must then read as a version-one
 * registry. A CatalogSigner from the fixture signs payload text together with
 * kRegistrySignedPrefix. verify_registry must accept exactly that signature, in standard padded
 * base64, over the unchanged bytes. Error texts are compared verbatim, which separates a signature
 * that cannot be used from one that fails to verify. The stored file form, app lookup and the
 * build-time key override are covered too.
 */
#include "registry_fixture.hpp"

#include <engine_core/gateway/registry.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace engine_core::gateway;
using test_support::base64;
using test_support::CatalogSigner;

// One signer serves the whole file. The 12 given to the wrong-key case differs from this 11, so
// that signature comes from another key.
const CatalogSigner signer(11);

// dump() with no indent gives compact text, and these exact bytes are what gets signed, so a
// payload must not be re-serialised after signing.
std::string payload_text(nlohmann::ordered_json payload) { return payload.dump(); }

nlohmann::ordered_json sample_payload() {
  return test_support::registry_payload(
      "user-1", 1'900'000'000'000,
      {test_support::registry_app("app-a", "Writer", "web", {"https://writer.example"}, {"chat"})});
}

// Signs the text exactly as given, so cases built with this helper can fail only on the payload's
// content.
SignedRegistry signed_file(const std::string& payload) {
  return {payload, base64(signer.signature(payload, kRegistrySignedPrefix))};
}

TEST(GatewayRegistry, VerifiesTheSignedPayloadAndReadsDefaults) {
  auto payload = sample_payload();
  // Dropping maxOutputCeiling before signing shows that a missing limit reads as 131,072.
  payload["limits"].erase("maxOutputCeiling");
  auto r = verify_registry(signed_file(payload_text(payload)), signer.key());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->user_id, "user-1");
  EXPECT_EQ(r->limits.max_output_ceiling, 131'072u);
  ASSERT_EQ(r->apps.size(), 1u);
  // Optional app fields absent from the fixture app stay empty.
  EXPECT_FALSE(r->apps[0].publisher);
  EXPECT_FALSE(r->apps[0].max_output_tokens);
}

TEST(GatewayRegistry, RefusesWhatTheMakerDidNotSignExactly) {
  const std::string payload = payload_text(sample_payload());
  const std::string sig = base64(signer.signature(payload, kRegistrySignedPrefix));
  const std::string not_signed = "The app registry is not signed.";
  const std::string not_valid = "The app registry signature is not valid.";

  // A payload whose signature holds "+" or "/", so the URL-safe alphabet differs from it.
  std::string url_payload;
  std::string url_sig;
  // Bumps issuedAt by 1 ms per try and re-signs until the base64 signature holds + or /. Only then
  // does the URL-safe translation below yield a different string.
  for (int i = 0; url_sig.find_first_of("+/") == std::string::npos; ++i) {
    auto p = sample_payload();
    p["issuedAt"] = 1'700'000'000'000 + i;
    url_payload = payload_text(p);
    url_sig = base64(signer.signature(url_payload, kRegistrySignedPrefix));
  }
  std::string url_safe = url_sig;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Stripping the = padding leaves the unpadded form.
  std::string unpadded = sig;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // raw holds the signature bytes before base64, so the cases below can make it one byte short or
  // one byte long.
  const std::string raw = signer.signature(payload, kRegistrySignedPrefix);
  std::string respaced = payload;
  // One space after the opening brace keeps the JSON meaning but changes the signed bytes.
  respaced.insert(1, " ");

  struct Case {
    const char* name;
    SignedRegistry file;
    std::string message;
  };
  // The first six cases give no usable signature and report not_signed: missing, another alphabet,
  // no padding, wrong length, or a leading space. The last three decode but fail to verify: signed
  // without kRegistrySignedPrefix, over changed bytes, or by another key.
  const Case cases[] = {
      {"no sig", {payload, std::nullopt}, not_signed},
      {"url-safe sig", {url_payload, url_safe}, not_signed},
      {"unpadded sig", {payload, unpadded}, not_signed},
      {"63 bytes", {payload, base64(raw.substr(0, 63))}, not_signed},
      {"65 bytes", {payload, base64(raw + "x")}, not_signed},
      {"sig with spaces", {payload, " " + sig}, not_signed},
      {"no prefix", {payload, base64(signer.signature(payload, ""))}, not_valid},
      {"re-spaced payload", {respaced, sig}, not_valid},
      {"another key",
       {payload, base64(CatalogSigner(12).signature(payload, kRegistrySignedPrefix))},
       not_valid},
  };
  for (const auto& c : cases) {
    auto r = verify_registry(c.file, signer.key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

TEST(GatewayRegistry, ASignedPayloadMustStillBeARegistryOfVersionOne) {
  auto v2 = sample_payload();
  v2["v"] = 2;
  auto no_logo = sample_payload();
  no_logo["apps"][0].erase("logoHash");
  auto negative = sample_payload();
  negative["limits"]["concurrentChat"] = -1;
  struct Case {
    std::string payload;
    std::string message_start;
  };
  // Version 2 has its own message. Trailing text, a missing logoHash and a negative concurrentChat
  // are read errors that share one prefix.
  const Case cases[] = {
      {payload_text(v2), "This app registry version is not supported. Update Zorvelle."},
      {payload_text(sample_payload()) + " x", "The app registry could not be read: "},
      {payload_text(no_logo), "The app registry could not be read: "},
      {payload_text(negative), "The app registry could not be read: "},
  };
  for (const auto& c : cases) {
    auto r = verify_registry(signed_file(c.payload), signer.key());
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    // A read error must carry a detail after the colon, not stop at the prefix.
    if (c.message_start.ends_with(": ")) {
      EXPECT_GT(r.error().size(), c.message_start.size());
    }
  }
}

TEST(GatewayRegistry, FindsTheFirstAppByExactClientId) {
  auto payload = sample_payload();
  // A second app with the same client id comes after the first. find_app must return the first one
  // and compare ids case-sensitively.
  payload["apps"].push_back(test_support::registry_app("app-a", "Second", "web", {}, {}));
  auto r = verify_registry(signed_file(payload_text(payload)), signer.key());
  ASSERT_TRUE(r) << r.error();
  ASSERT_NE(r->find_app("app-a"), nullptr);
  EXPECT_EQ(r->find_app("app-a")->name, "Writer");
  EXPECT_EQ(r->find_app("APP-A"), nullptr);
}

TEST(GatewayRegistry, FileKeepsThePayloadVerbatim) {
  const std::string payload = "{ \"v\" : 1 }";
  // The payload is written as an escaped JSON string, so its spacing survives a write and a read,
  // and a signature over it still holds. A missing signature is written as null.
  auto text = signed_registry_text({payload, std::nullopt});
  EXPECT_EQ(text, "{\n  \"payload\": \"{ \\\"v\\\" : 1 }\",\n  \"sig\": null\n}");
  auto back = parse_signed_registry(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->payload, payload);
  EXPECT_FALSE(back->sig);
}

TEST(GatewayRegistry, KeyIsDecodedFromTheBuildSettingOnEachCall) {
  // registry_key decodes the override on every call, so each set takes effect at once. The
  // signer's own key matches, while a string missing its first character, 33 decoded bytes or an
  // empty override yield no key.
  set_registry_key_override(signer.key_base64());
  EXPECT_EQ(registry_key(), signer.key());
  set_registry_key_override(signer.key_base64().substr(1));
  EXPECT_FALSE(registry_key());
  set_registry_key_override(base64(std::string(33, 'a')));
  EXPECT_FALSE(registry_key());
  set_registry_key_override(std::string());
  EXPECT_FALSE(registry_key());
}

}  // namespace
