/*
 * Tests the model catalog: its built-in list, tag matching, key parsing, validation order, JSON
 * reading and writing, applying signed files and opening the cached catalog. Each CatalogStore
 * test builds a StoreFixture, which wraps the built-in catalog with a cache path in a throwaway
 * folder. CatalogSigner supplies a key and signs payloads, so a test can make files that verify or
 * files that fail one check. Every refused apply must leave the store on version 1 and the
 * Embedded source, and must write no cache file. Open tests set the key override just before
 * CatalogStore::open and clear it right after, so later tests see no override.
 */
#include <engine_core/catalog/catalog.hpp>

#include <catalog_signer.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

namespace fs = std::filesystem;
namespace catalog = engine_core::catalog;
using catalog::ApplyOutcome;
using catalog::CatalogSource;
using catalog::CatalogStore;
using nlohmann::ordered_json;
using test_support::catalog_json;
using test_support::CatalogSigner;

namespace {

// Short names so outcome checks read as ApplyOutcome{kInstalled, 2}.
constexpr auto kInstalled = ApplyOutcome::Kind::Installed;
constexpr auto kKept = ApplyOutcome::Kind::Kept;

// Calls value() with no check, so the built-in text must always parse for any test that uses it.
catalog::Catalog builtin() { return catalog::parse_catalog(catalog::builtin_catalog_text()).value(); }

// A store over the built-in catalog with a cache file in a fresh folder.
struct StoreFixture {
  // Declared before cache because cache is built from dir during member initialisation; swapping
  // the two would read an empty path.
  fs::path dir = test_support::make_temp_dir();
  fs::path cache = dir / "engine" / "catalog.json";
  // Built in the constructor because it needs the built-in catalog, the key and the cache path
  // together.
  std::unique_ptr<CatalogStore> store;

  // The default key comes from a default-built CatalogSigner, so files from CatalogSigner()
  // verify; passing std::nullopt gives a store that cannot check signatures.
  explicit StoreFixture(std::optional<catalog::VerifyingKey> key = CatalogSigner().key()) {
    store = CatalogStore::with(builtin(), key, cache);
  }
  ~StoreFixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(BuiltInCatalog, HoldsTheSeventeenModelsInOrder) {
  // Pins the exact byte length of the embedded text, so any edit to it fails here until the number
  // is updated.
  EXPECT_EQ(catalog::builtin_catalog_text().size(), 6253u);
  auto c = builtin();
  EXPECT_EQ(catalog::validate(c), std::nullopt);
  EXPECT_EQ(c.version, 1u);
  // The built-in catalog carries no publish date.
  EXPECT_EQ(c.published_at, std::nullopt);
  std::vector<std::string> families, ids;
  // Collects family ids and model ids in the order they appear, so the checks below test order as
  // well as content.
  for (const auto& f : c.families) {
    families.push_back(f.id);
    for (const auto& m : f.models) ids.push_back(m.id);
  }
  EXPECT_EQ(families, (std::vector<std::string>{"qwen3.5", "qwen3-vl", "gemma4", "liquid"}));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"qwen3.5-0.8b", "qwen3.5-2b", "qwen3.5-4b", "qwen3.5-9b", "qwen3.5-27b",
                                      "qwen3.5-35b-a3b", "qwen3-vl-2b", "qwen3-vl-4b", "qwen3-vl-8b",
                                      "qwen3-vl-30b-a3b", "gemma4-e2b", "gemma4-e4b", "gemma4-12b",
                                      "gemma4-26b-a4b", "gemma4-31b", "lfm2.5-8b-a1b", "lfm2-24b-a2b"}));
}

// A tag matches only as written or with a lower-case ":latest" appended; case, surrounding white
// space and a bare family name all fail.
TEST(TagMatching, ExactTagOrTheTagWithLatestOnly) {
  StoreFixture f;
  struct Case {
    const char* tag;
    bool allowed;
  } cases[] = {
      {"qwen3.5:0.8b", true},         {"qwen3.5:0.8b:latest", true},
      {"gemma4:31b-it-q4_K_M", true}, {"qwen3.5", false},
      {"qwen3.5:latest", false},      {"QWEN3.5:0.8B", false},
      {" qwen3.5:0.8b", false},       {"qwen3.5:0.8b ", false},
      {"qwen3.5:0.8b:LATEST", false}, {"", false},
  };
  for (const auto& c : cases) {
    // allows and find are checked on every case so the two lookups cannot drift apart.
    EXPECT_EQ(f.store->allows(c.tag), c.allowed) << c.tag;
    EXPECT_EQ(f.store->find(c.tag).has_value(), c.allowed) << c.tag;
  }
  // Found by tag, but the record's id differs from the tag, which shows find returns the catalog's
  // model entry.
  auto m = f.store->find("lfm2:24b-q4_K_M");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "lfm2-24b-a2b");
  EXPECT_EQ(m->max_context, 32768u);
  EXPECT_FALSE(m->vision);
  EXPECT_EQ(m->link, "https://ollama.com/library/lfm2");
}

// parse_key trims outer white space, including Unicode spaces, then needs padded Base64 of exactly
// 32 bytes that decode to a curve point.
TEST(ParseKey, StrictBase64Of32BytesThatFormAPoint) {
  CatalogSigner signer;
  auto key = signer.key_base64();
  // Builds 32 bytes that are all zero but the first, so each case tests one chosen first byte.
  auto raw = [](unsigned char first) {
    std::string b(32, '\0');
    b[0] = static_cast<char>(first);
    return test_support::base64(b);
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {key, true},
      {" \t" + key + "\n", true},
      {"\u00A0" + key + "\u3000", true},                    // Unicode white space
      {raw(1), true},                                       // the identity point decodes
      {raw(3), true},                                       // y = 3 is on the curve
      {raw(2), false},                                      // y = 2 is not
      {key.substr(0, 43), false},                           // padding missing
      {key.substr(0, 42) + "B=", false},                    // an unused bit set before "="
      {key.substr(0, 20) + " " + key.substr(20), false},    // white space inside
      {test_support::base64(std::string(31, 'a')), false},  // 31 bytes
      {test_support::base64(std::string(33, 'a')), false},  // 33 bytes
      {"", false},
  };
  // Only success or failure is checked here; the next line checks that the decoded value is right.
  for (const auto& c : cases) EXPECT_EQ(catalog::parse_key(c.text).has_value(), c.ok) << c.text;
  // A well-formed key decodes to the same value the signer verifies with.
  EXPECT_EQ(catalog::parse_key(key), signer.key());
}

// validate returns the text of the first fault it finds, or nullopt; the cases pin the order in
// which checks run.
TEST(Validation, ReportsTheFirstFaultInOrder) {
  // Each case edits a valid two-model catalog; several carry more than one fault.
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
    // nullopt means the edited catalog must pass.
    std::optional<std::string> fault;
  } cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"format before version", [](auto& j) { j["format"] = 3, j.erase("version"); }, "format 3"},
      {"version 0", [](auto& j) { j["version"] = 0; }, "no version"},
      {"no families", [](auto& j) { j["families"] = ordered_json::array(); }, "no model families"},
      {"blank family name", [](auto& j) { j["families"][0]["name"] = "\u3000 "; }, "family 'test'"},
      {"duplicate family id",
       [](auto& j) {
         // Copies the first family whole, so its id "test" repeats; the model edits below keep its
         // model id and tag unique, so only the family id clashes.
         auto second = j["families"][0];
         second["models"][0]["id"] = "x", second["models"][0]["tag"] = "x:1";
         // Leaves the copy one model, so no second duplicate id can be reported first.
         second["models"].erase(1);
         j["families"].push_back(second);
       },
       "family 'test'"},
      {"family without models", [](auto& j) { j["families"][0]["models"] = ordered_json::array(); },
       "family 'test' has no models"},
      {"duplicate model id before its bad tag",
       [](auto& j) {
         // The second model repeats the id "m1" and also gets a bad tag; the id fault wins, so ids
         // are checked before tags.
         j["families"][0]["models"][1]["id"] = "m1", j["families"][0]["models"][1]["tag"] = "bad";
       },
       "model 'm1'"},
      {"tag :latest", [](auto& j) { j["families"][0]["models"][0]["tag"] = "qwen3.5:latest"; },
       "tag 'qwen3.5:latest' is not a fixed tag"},
      {"tag without variant", [](auto& j) { j["families"][0]["models"][0]["tag"] = "qwen3.5"; },
       "tag 'qwen3.5' is not a fixed tag"},
      {"tag with a space", [](auto& j) { j["families"][0]["models"][0]["tag"] = "qwen3.5: 2b-q4_K_M"; },
       "tag 'qwen3.5: 2b-q4_K_M' is not a fixed tag"},
      {"tag with a no-break space", [](auto& j) { j["families"][0]["models"][0]["tag"] = "a:\u00A0b"; },
       "tag 'a:\u00A0b' is not a fixed tag"},
      {"bad tag before a bad size",
       [](auto& j) {
         // A bad tag and a zero size on the same model: the tag fault is reported, so tags are
         // checked before sizes.
         j["families"][0]["models"][0]["tag"] = "x", j["families"][0]["models"][0]["sizeGb"] = 0;
       },
       "tag 'x' is not a fixed tag"},
      {"duplicate tag before a bad size",
       [](auto& j) {
         // The second model takes the first model's tag "test:m1", and the duplicate is reported
         // ahead of its zero size.
         j["families"][0]["models"][1]["tag"] = "test:m1", j["families"][0]["models"][1]["sizeGb"] = 0;
       },
       "tag 'test:m1' is listed twice"},
      {"maxContext 2047", [](auto& j) { j["families"][0]["models"][1]["maxContext"] = 2047; }, "model 'm2'"},
      {"maxContext 2048", [](auto& j) { j["families"][0]["models"][1]["maxContext"] = 2048; }, std::nullopt},
      {"sizeGb 0", [](auto& j) { j["families"][0]["models"][0]["sizeGb"] = 0; }, "model 'm1'"},
      {"sizeGb negative", [](auto& j) { j["families"][0]["models"][0]["sizeGb"] = -1.5; }, "model 'm1'"},
      {"http link", [](auto& j) { j["families"][0]["models"][0]["link"] = "http://example.com"; },
       "model 'm1'"},
      {"bare https://", [](auto& j) { j["families"][0]["models"][0]["link"] = "https:/"; }, "model 'm1'"},
      {"500 models", [](auto& j) { j = catalog_json(1, 500); }, std::nullopt},
      {"501 models", [](auto& j) { j = catalog_json(1, 501); }, "too many models"},
      {"501 models and a bad last link",
       [](auto& j) {
         j = catalog_json(1, 501);
         j["families"][0]["models"][500]["link"] = "ftp://x";
       },
       "model 'm501'"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh version-1 catalog, so one case's edits never leak into the
    // next.
    auto j = catalog_json(1);
    c.edit(j);
    auto parsed = catalog::parse_catalog(j.dump());
    // The edited text must still parse, so each fault is a validation fault and not a read error.
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    EXPECT_EQ(catalog::validate(*parsed), c.fault) << c.what;
  }
}

// Reading refuses wrong JSON types, while writing puts keys in a fixed order no matter how the
// input was ordered.
TEST(CatalogJson, ReadsStrictTypesAndWritesDeclaredOrder) {
  auto j = catalog_json(3, 1);
  j["publishedAt"] = "2026-01-02";
  j["extra"] = true;  // unknown keys are ignored
  auto c = catalog::parse_catalog(j.dump());
  ASSERT_TRUE(c);
  // Unknown input keys are dropped on output, and "format" is written as 2.
  EXPECT_EQ(
      catalog::to_json_text(*c),
      R"({"format":2,"version":3,"publishedAt":"2026-01-02","families":[{"id":"test","name":"Test","models":[)"
      R"({"id":"m1","name":"Model 1","tag":"test:m1","sizeGb":1.5,"vision":false,"maxContext":8192,)"
      R"("link":"https://example.com/m1","description":"A test model."}]}]})");

  // A missing version reads as 0; validate then reports it as "no version".
  auto without_version = catalog_json(3, 1);
  without_version.erase("version");
  EXPECT_EQ(catalog::parse_catalog(without_version.dump())->version, 0u);

  // Each text fails in parsing, before validation runs.
  const char* refused[] = {
      R"({"format":2,"version":1})",                         // no families
      R"({"format":2.0,"version":1,"families":[]})",         // not an integer
      R"({"format":2,"version":-1,"families":[]})",          // negative
      R"({"format":2,"version":4294967296,"families":[]})",  // past 32 bits
      R"({"format":2,"version":1,"families":[]} x)",         // trailing text
      R"([])",
  };
  for (auto text : refused) EXPECT_FALSE(catalog::parse_catalog(text)) << text;
  auto syntax = catalog::parse_catalog("{\n  \"format\": 2,\n  oops\n}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("line 3, column"), std::string::npos) << syntax.error();
}

// Each case must fail, and afterwards the store still has version 1, still allows a built-in tag,
// still reports Embedded and has written no cache file.
TEST(Apply, RefusesHostileFilesAndKeepsTheCatalogInUse) {
  CatalogSigner signer;
  // A compact dump; the signature covers these exact bytes.
  const auto good = catalog_json(2).dump();
  // The raw signature bytes, Base64-encoded only where a case needs it.
  const auto sig = signer.signature(good);
  // Edits a version-2 catalog and returns its compact text.
  auto payload_with = [](std::function<void(ordered_json&)> edit) {
    auto j = catalog_json(2);
    edit(j);
    return j.dump();
  };
  // Signs the edited payload correctly, so the only fault left is in validation.
  auto signed_with = [&](std::function<void(ordered_json&)> edit) { return signer.file(payload_with(edit)); };
  // S + L: the same signature with a non-canonical scalar, which lenient verifiers accept.
  auto s_plus_l = [&] {
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // The second 32 bytes of the signature are added to the table as little-endian numbers; any
    // carry out of the last byte is dropped.
    std::string s = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum = static_cast<unsigned char>(s[32 + i]) + order[i] + carry;
      s[32 + i] = static_cast<char>(sum & 0xFF);
      carry = sum >> 8;
    }
    return s;
  }();
  // 64 bytes encode to 88 characters, the last two being "=", which the padding cases below cut or
  // alter.
  const std::string padded_sig = test_support::base64(sig);
  // The message a signed but invalid payload produces, built from the fault text validate reports.
  auto bad = [](std::string_view fault) { return fmt::format("The catalog is not valid: {}.", fault); };
  // One byte over the limit: a valid signed file padded with spaces, so size is the only fault.
  std::string big(catalog::kMaxFileBytes + 1, ' ');
  big.replace(0, signer.file(good).size(), signer.file(good));
  struct Case {
    // Labels the case in failure output.
    const char* what;
    std::string file;
    // An empty message means only the "could not be read" prefix is checked, since the parser's
    // detail text is not pinned.
    std::string message;
    // When set, the store gets a key built from 0x01 followed by zero bytes instead of the
    // signer's key.
    bool identity_key = false;
  } cases[] = {
      {"re-indented payload", CatalogSigner::file_with_sig(ordered_json::parse(good).dump(2), padded_sig),
       "The catalog signature is not valid. The file was not used."},
      {"S plus the group order", CatalogSigner::file_with_sig(good, test_support::base64(s_plus_l)),
       "The catalog signature is not valid. The file was not used."},
      {"identity key, identity R and zero S",
       CatalogSigner::file_with_sig(good, test_support::base64(std::string("\x01") + std::string(63, '\0'))),
       "The catalog signature is not valid. The file was not used.", true},
      {"signed by another key", CatalogSigner(9).file(good),
       "The catalog signature is not valid. The file was not used."},
      {"63-byte sig", CatalogSigner::file_with_sig(good, test_support::base64(sig.substr(0, 63))),
       "The catalog file is not signed."},
      {"65-byte sig", CatalogSigner::file_with_sig(good, test_support::base64(sig + "x")),
       "The catalog file is not signed."},
      {"sig without padding", CatalogSigner::file_with_sig(good, padded_sig.substr(0, padded_sig.size() - 2)),
       "The catalog file is not signed."},
      {"sig with stray bits before the padding",  // "B" sets one of the four unused bits
       CatalogSigner::file_with_sig(good, padded_sig.substr(0, padded_sig.size() - 3) + "B=="),
       "The catalog file is not signed."},
      {"sig in URL-safe Base64",
       CatalogSigner::file_with_sig(good,
                                    [&] {
                                      // Turns "+" into "-" and "/" into "_".
                                      auto s = padded_sig;
                                      for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
                                      // If the signature has neither character the swap changes
                                      // nothing, so "!" keeps the case invalid.
                                      return s == padded_sig ? std::string("!") : s;
                                    }()),
       "The catalog file is not signed."},
      {"signed format 3", CatalogSigner::file_with_sig(good, padded_sig, 3),
       "This catalog format is not supported. Update Zorvelle."},
      {"payload format 3", signed_with([](auto& j) { j["format"] = 3; }), bad("format 3")},
      {"no version", signed_with([](auto& j) { j.erase("version"); }), bad("no version")},
      {"tag :latest", signed_with([](auto& j) { j["families"][0]["models"][0]["tag"] = "qwen3.5:latest"; }),
       bad("tag 'qwen3.5:latest' is not a fixed tag")},
      {"same tag in two families", signed_with([](auto& j) {
         ordered_json other{{"id", "other"}, {"name", "Other"}, {"models", {j["families"][0]["models"][0]}}};
         other["models"][0]["id"] = "o1";
         j["families"].push_back(other);
       }),
       bad("tag 'test:m1' is listed twice")},
      {"maxContext 2047", signed_with([](auto& j) { j["families"][0]["models"][0]["maxContext"] = 2047; }),
       bad("model 'm1'")},
      {"sizeGb 0", signed_with([](auto& j) { j["families"][0]["models"][0]["sizeGb"] = 0; }),
       bad("model 'm1'")},
      {"http link",
       signed_with([](auto& j) { j["families"][0]["models"][0]["link"] = "http://example.com"; }),
       bad("model 'm1'")},
      {"501 models", signed_with([](auto& j) { j = catalog_json(2, 501); }), bad("too many models")},
      {"payload not JSON", signer.file("{\"format\":2,"), ""},
      {"not a signed file", R"({"format":2,"payload":"{}"})", "This is not a Zorvelle model catalog file."},
      {"sig not a string", R"({"format":2,"payload":"{}","sig":7})",
       "This is not a Zorvelle model catalog file."},
      {"garbage after the object", signer.file(good) + "}", "This is not a Zorvelle model catalog file."},
      {"1,048,577 bytes", big, "The catalog file is too large."},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so one refused file cannot affect the next.
    StoreFixture f(c.identity_key
                       ? catalog::parse_key(test_support::base64(std::string("\x01") + std::string(31, '\0')))
                       : signer.key());
    // Remote is the source a successful install would record.
    auto got = f.store->apply(c.file, CatalogSource::Remote);
    ASSERT_FALSE(got) << c.what;
    if (c.message.empty())
      EXPECT_TRUE(got.error().starts_with("The catalog could not be read: "))
          << c.what << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.message) << c.what;
    // These four checks hold for every failure: the catalog in use, its tags, its source and the
    // cache file stay as they were.
    EXPECT_EQ(f.store->version(), 1u) << c.what;
    EXPECT_TRUE(f.store->allows("qwen3.5:0.8b")) << c.what;
    EXPECT_EQ(f.store->status().source, CatalogSource::Embedded) << c.what;
    EXPECT_FALSE(fs::exists(f.cache)) << c.what;
  }
}

// Only the payload text is signed, so re-indenting the outer JSON or putting white space around
// the signature is allowed.
TEST(Apply, AcceptsOuterFormattingAndSignatureWhiteSpace) {
  CatalogSigner signer;
  // An indented payload verifies because the signature covers whatever text was signed.
  const auto payload = catalog_json(2).dump(2);  // the payload may be any text that was signed
  const auto sig = test_support::base64(signer.signature(payload));
  // Re-dumps the outer object with a 4-space indent; the payload string inside is unchanged.
  auto reindented = ordered_json::parse(signer.file(payload)).dump(4);
  std::string exact_size = CatalogSigner::file_with_sig(payload, " \n" + sig + "\t");
  // Pads with spaces to exactly kMaxFileBytes, which shows the size limit is inclusive.
  exact_size.append(catalog::kMaxFileBytes - exact_size.size(), ' ');
  for (const auto& file : {reindented, exact_size}) {
    StoreFixture f;
    auto got = f.store->apply(file, CatalogSource::Remote);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (ApplyOutcome{kInstalled, 2}));
  }
}

// A newer version replaces the catalog and writes the cache; the same or a lower version is kept
// and nothing is written.
TEST(Apply, InstallsOnlyNewerVersionsAndWritesTheCacheFirst) {
  CatalogSigner signer;
  StoreFixture f;
  // Held across the install to show a snapshot taken earlier keeps the old data.
  auto old_catalog = f.store->current();
  // Sets checked_at to 5 and an error text; apply must leave both alone.
  f.store->record_attempt(5, "earlier failure");

  auto v2 = catalog_json(2);
  v2["publishedAt"] = "2026-12-01";
  const auto v2_payload = v2.dump();
  // Version 2 beats the built-in version 1, so it is installed.
  ASSERT_EQ(f.store->apply(signer.file(v2_payload), CatalogSource::Remote), (ApplyOutcome{kInstalled, 2}));
  EXPECT_TRUE(f.store->allows("test:m1"));
  EXPECT_FALSE(f.store->allows("qwen3.5:0.8b"));
  EXPECT_EQ(old_catalog->version, 1u);  // a reader's catalog stays whole
  EXPECT_TRUE(old_catalog->find("qwen3.5:0.8b"));
  auto s = f.store->status();
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.source, CatalogSource::Remote);
  EXPECT_EQ(s.published_at, "2026-12-01");
  // Apply sets the version, source and date but not these two fields.
  EXPECT_EQ(s.checked_at, 5u);  // only a refresh attempt touches these
  EXPECT_EQ(s.error, "earlier failure");
  const auto cache_text = test_support::read_file(f.cache);
  // The cache holds the source and the signed file rebuilt from its parts, with the signature
  // re-encoded as Base64.
  EXPECT_EQ(cache_text, ordered_json({{"source", "remote"},
                                      {"file",
                                       {{"format", 2},
                                        {"payload", v2_payload},
                                        {"sig", test_support::base64(signer.signature(v2_payload))}}}})
                            .dump());
  // No leftover temporary file once the cache write has finished.
  EXPECT_FALSE(fs::exists(f.cache.string() + ".tmp"));

  // Same and lower versions are kept: nothing written, nothing changed.
  for (unsigned version : {2u, 1u}) {
    auto other = catalog_json(version, 1);
    other["families"][0]["models"][0]["tag"] = "other:tag";
    // Kept reports the version still in use, 2.
    ASSERT_EQ(f.store->apply(signer.file(other.dump()), CatalogSource::Imported), (ApplyOutcome{kKept, 2}));
    EXPECT_EQ(test_support::read_file(f.cache), cache_text);
    EXPECT_FALSE(f.store->allows("other:tag"));
    // The Imported source of a refused file does not replace the recorded source.
    EXPECT_EQ(f.store->status().source, CatalogSource::Remote);
  }
}

// With no key, a well-formed signed file gets the no-key message, while malformed text still gets
// the shape error, so the file checks run before the key check.
TEST(Apply, WithoutAKeyRefusesAfterTheFileChecks) {
  StoreFixture f(std::nullopt);
  EXPECT_FALSE(f.store->status().updatable);
  EXPECT_FALSE(f.store->has_key());
  EXPECT_EQ(f.store->apply(CatalogSigner().file(catalog_json(2).dump()), CatalogSource::Remote).error(),
            "This build cannot check catalog signatures, so it keeps the catalog it came with.");
  EXPECT_EQ(f.store->apply("nonsense", CatalogSource::Remote).error(),
            "This is not a Zorvelle model catalog file.");
}

TEST(Apply, UnwritableEngineFolderKeepsTheOldCatalog) {
  StoreFixture f;
  // A regular file where the engine folder should be makes the cache write fail.
  test_support::write_file(f.cache.parent_path(), "a file where the folder should be");
  auto got = f.store->apply(CatalogSigner().file(catalog_json(2).dump()), CatalogSource::Remote);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not save the model catalog: ")) << got.error();
  // The message carries detail after the prefix and is not just the prefix.
  EXPECT_GT(got.error().size(), std::string_view("Could not save the model catalog: ").size());
  // The install is dropped when the cache cannot be saved: version, status and tags stay on the
  // built-in catalog.
  EXPECT_EQ(f.store->version(), 1u);
  EXPECT_EQ(f.store->status().version, 1u);
  EXPECT_FALSE(f.store->allows("test:m1"));
}

// open reads the cache under the data root and uses it only if it parses, verifies with the key
// and is newer than the built-in catalog.
TEST(Open, UsesTheCacheOnlyWhenItVerifiesAndIsNewer) {
  CatalogSigner signer;
  // Builds cache text in the same shape apply writes, for any source, version and signer.
  auto cache = [&](std::string source, unsigned version, const CatalogSigner& by) {
    auto payload = catalog_json(version).dump();
    return ordered_json({{"source", source},
                         {"file",
                          {{"format", 2},
                           {"payload", payload},
                           {"sig", test_support::base64(by.signature(payload))}}}})
        .dump();
  };
  struct Case {
    const char* what;
    std::string text;
    unsigned version;
    CatalogSource source;
  } cases[] = {
      {"v2 from the refresh", cache("remote", 2, signer), 2, CatalogSource::Remote},
      {"v2 imported", cache("imported", 2, signer), 2, CatalogSource::Imported},
      {"v2 with an extra key and white space", " " + cache("remote", 2, signer).insert(1, R"("x":1,)") + "\n",
       2, CatalogSource::Remote},
      {"v1 is not newer", cache("remote", 1, signer), 1, CatalogSource::Embedded},
      {"another key", cache("remote", 2, CatalogSigner(9)), 1, CatalogSource::Embedded},
      {"unknown source", cache("elsewhere", 2, signer), 1, CatalogSource::Embedded},
      {"trailing text", cache("remote", 2, signer) + "x", 1, CatalogSource::Embedded},
      {"not JSON", "{", 1, CatalogSource::Embedded},
  };
  // The trailing newline is trimmed when the key is parsed.
  const auto key_text = signer.key_base64().append("\n");  // white space around the key is fine
  for (const auto& c : cases) {
    test_support::TempHome home;
    test_support::write_file(home.data_root() / "engine" / "catalog.json", c.text);
    // Set only around open and cleared right after, so no other test sees this key.
    catalog::set_key_override(key_text);
    auto store = CatalogStore::open();
    catalog::set_key_override(std::nullopt);
    auto s = store->status();
    EXPECT_EQ(store->version(), c.version) << c.what;
    EXPECT_EQ(s.version, c.version) << c.what;
    EXPECT_EQ(s.source, c.source) << c.what;
    // Every case has a usable key, so the store is updatable whatever happened to the cache.
    EXPECT_TRUE(s.updatable) << c.what;
    // open makes no refresh attempt, so no error or check time is recorded even when the cache is
    // refused.
    EXPECT_EQ(s.error, std::nullopt) << c.what;
    EXPECT_EQ(s.checked_at, std::nullopt) << c.what;
  }
}

// A key override that is only white space means no key: the store cannot update and ignores even a
// valid cache.
TEST(Open, AnEmptyKeyMeansTheBuiltInCatalogForGood) {
  CatalogSigner signer;
  test_support::TempHome home;
  auto payload = catalog_json(2).dump();
  test_support::write_file(
      home.data_root() / "engine" / "catalog.json",
      ordered_json(
          {{"source", "remote"},
           {"file",
            {{"format", 2}, {"payload", payload}, {"sig", test_support::base64(signer.signature(payload))}}}})
          .dump());
  // Blank after trimming, unlike the padded key in the test above.
  catalog::set_key_override("  ");
  auto store = CatalogStore::open();
  catalog::set_key_override(std::nullopt);
  EXPECT_FALSE(store->status().updatable);
  EXPECT_EQ(store->version(), 1u);
  EXPECT_EQ(store->status().source, CatalogSource::Embedded);
}
