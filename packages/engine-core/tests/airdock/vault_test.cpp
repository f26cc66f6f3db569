/*
 * Tests a vault that keeps secret names and update times in a JSON index file and the values in a
 * platform secret store under the vault's service(). The fixture gives each test a temporary index
 * path and an in-memory store whose opening, reads and writes can be made to fail. The index alone
 * decides which names exist. The tests cover the name and value rules, the 200-secret cap and
 * byte-ordered listing, and show that a failure in the store, in the index write or in a step
 * passed to set leaves store and index as the index lists them.
 */
#include <engine_core/airdock/vault.hpp>
#include <platform/secret_store.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace vault = engine_core::airdock::vault;
using namespace test_support;

class Vault : public ::testing::Test {
 protected:
  ~Vault() override { fs::remove_all(dir_); }
  // Every open() shares one store, so a reopened vault sees the same values.
  std::unique_ptr<vault::Vault> open() { return vault::Vault::at(index_, secrets_); }

  fs::path dir_ = make_temp_dir();
  fs::path index_ = dir_ / "airdock" / "vault.json";
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
};

// A name is 1 to 64 bytes, a capital letter first, then capitals, digits or _; "1A", "_A" and 65
// K's fail, and a refused name is never stored.
TEST_F(Vault, NamesFollowTheRule) {
  auto v = open();
  const std::string message = "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN.";
  for (const std::string& ok :
       std::vector<std::string>{"A", "API_KEY", "TELEGRAM_BOT_TOKEN", std::string(64, 'K')})
    EXPECT_TRUE(v->set(ok, "v")) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "a", "1A", "_A", "API-KEY", "AP\xC3\x8E", std::string(65, 'K')}) {
    auto r = v->set(bad, "v");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, message);
    EXPECT_FALSE(v->has(bad));
  }
}

// 8192 bytes is the upper edge; 8193 fails with the same message as an empty value.
TEST_F(Vault, ValuesAreOneByteToEightKilobytes) {
  auto v = open();
  EXPECT_TRUE(v->set("EXACT", std::string(8192, 'x')));
  EXPECT_TRUE(v->set("WIDE", [] {
    std::string s;
    for (int k = 0; k < 2000; ++k) s += "\xE2\x82\xAC";  // 6000 bytes
    return s;
  }()));
  for (std::string bad : {std::string(), std::string(8193, 'x')}) {
    auto r = v->set("BAD", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The value must be between 1 byte and 8 KB.");
  }
  EXPECT_EQ(v->get("EXACT"), std::string(8192, 'x'));
  EXPECT_FALSE(v->has("BAD"));
}

// At 200 names a new name is refused, but a listed name's value can still be replaced.
TEST_F(Vault, HoldsTwoHundredNamesAndStillReplacesOne) {
  auto v = open();
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(v->set("S" + std::to_string(k), "v"));
  auto full = v->set("ONE_MORE", "v");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "The vault holds at most 200 secrets.");
  auto again = v->set("S7", "new");
  ASSERT_TRUE(again);
  EXPECT_EQ(v->get("S7"), "new");
}

// list() and the index file are in byte order, so B comes before B_2; the file holds only names
// and update times, never values.
TEST_F(Vault, ListsByteOrderAndKeepsTheIndexFile) {
  auto v = open();
  for (const char* name : {"B_2", "B", "API_KEY"}) ASSERT_TRUE(v->set(name, "v"));
  auto list = v->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "API_KEY");
  EXPECT_EQ(list[1].name, "B");
  EXPECT_EQ(list[2].name, "B_2");
  EXPECT_EQ(
      read_file(index_),
      "[\n  {\n    \"name\": \"API_KEY\",\n    \"updatedAt\": " + std::to_string(list[0].updated_at) +
          "\n  },\n  {\n    \"name\": \"B\",\n    \"updatedAt\": " + std::to_string(list[1].updated_at) +
          "\n  },\n  {\n    \"name\": \"B_2\",\n    \"updatedAt\": " + std::to_string(list[2].updated_at) +
          "\n  }\n]");
  // A reopened vault reads the same names and times, and no temporary file is left.
  EXPECT_EQ(open()->list(), list);
  EXPECT_FALSE(fs::exists(index_.string() + ".tmp"));
}

// A store value the index lacks stays invisible and cannot be removed; a listed name whose value
// is gone still counts for has() and can be removed.
TEST_F(Vault, TheIndexDecidesWhatExists) {
  auto v = open();
  ASSERT_TRUE(secrets_->set(v->service(), "ORPHAN", "kept"));
  EXPECT_FALSE(v->has("ORPHAN"));
  EXPECT_FALSE(v->get("ORPHAN"));
  auto unknown = v->remove("ORPHAN");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "There is no secret with this name.");
  EXPECT_EQ(secrets_->get(v->service(), "ORPHAN"), "kept");
  EXPECT_FALSE(fs::exists(index_));

  ASSERT_TRUE(v->set("GONE", "v"));
  ASSERT_TRUE(secrets_->remove(v->service(), "GONE"));
  EXPECT_TRUE(v->has("GONE"));
  EXPECT_FALSE(v->get("GONE"));
  EXPECT_TRUE(v->remove("GONE"));
  EXPECT_FALSE(v->has("GONE"));
}

// An unavailable store is reported with unsaved set; a refused write leaves neither the name nor
// an index file.
TEST_F(Vault, StorageFailuresKeepTheIndexAsItWas) {
  auto v = open();
  secrets_->fail_open("locked");
  auto r = v->set("KEY", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The credential store is not available: locked");
  EXPECT_TRUE(r.error().unsaved);
  secrets_->fail_open(std::nullopt);
  secrets_->fail_writes("refused");
  r = v->set("KEY", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not save the secret: refused");
  EXPECT_FALSE(v->has("KEY"));
  EXPECT_FALSE(fs::exists(index_));

  secrets_->fail_writes(std::nullopt);
  ASSERT_TRUE(v->set("KEY", "v"));
  secrets_->fail_writes("refused");
  EXPECT_TRUE(v->remove("KEY"));  // storage's refusal to delete is ignored
  EXPECT_FALSE(v->has("KEY"));
}

// When the index cannot be written, set leaves the new value unreadable and remove keeps the old
// one; reopened vaults show the file still holds OLD only.
TEST_F(Vault, AnIndexThatCannotBeWrittenChangesNothing) {
  auto v = open();
  ASSERT_TRUE(v->set("OLD", "o"));
  fs::create_directories(dir_ / "airdock" / "vault.json.tmp");  // the temporary file cannot be made
  auto r = v->set("KEY", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().unsaved);
  EXPECT_EQ(r.error().message, "Could not save vault.json: Is a directory");
  EXPECT_FALSE(v->has("KEY"));
  EXPECT_FALSE(v->get("KEY"));
  auto gone = v->remove("OLD");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().unsaved);
  EXPECT_EQ(v->get("OLD"), "o");
  EXPECT_FALSE(open()->has("KEY"));
  EXPECT_TRUE(open()->has("OLD"));
}

// Whatever step of a change fails, storage holds what the index lists: a replaced value is put
// back, a new one taken out, an item the index had lost gets its value back, and a value that
// cannot be read first is not replaced. A step run with the set (a connection saved with its
// token) that fails puts back the secret and the index file the same way.
TEST_F(Vault, AFailedChangeLeavesStorageAsTheIndexLists) {
  std::vector<std::string> logged;
  // The third argument receives the vault's log lines.
  auto v = vault::Vault::at(index_, secrets_, [&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(v->set("OLD", "o"));
  ASSERT_TRUE(secrets_->set(v->service(), "LOST", "kept"));  // in storage, not in the index
  const auto listed = v->list();
  const std::string on_disk = read_file(index_);
  // What every failed change must leave: the same list and file bytes, OLD still o, LOST still
  // kept in the store, and no NEW value.
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(v->list(), listed) << what;
    EXPECT_EQ(read_file(index_), on_disk) << what;
    EXPECT_EQ(v->get("OLD"), "o") << what;
    EXPECT_EQ(secrets_->get(v->service(), "OLD"), "o") << what;
    EXPECT_EQ(secrets_->get(v->service(), "LOST"), "kept") << what;
    EXPECT_EQ(secrets_->get(v->service(), "NEW").error(), platform::kNoSecretEntry) << what;
  };

  const fs::path tmp = dir_ / "airdock" / "vault.json.tmp";
  fs::create_directories(tmp);
  // OLD replaces a listed value, NEW adds one, LOST overwrites a value the store had but the index
  // lacked.
  for (const std::string name : {"OLD", "NEW", "LOST"}) {
    auto r = v->set(name, "changed");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().unsaved);
    EXPECT_EQ(r.error().message, "Could not save vault.json: Is a directory");
    unchanged(name);
  }
  EXPECT_FALSE(v->remove("OLD"));
  unchanged("remove");
  fs::remove(tmp);

  int ran = 0;
  for (const std::string name : {"OLD", "NEW", "LOST"}) {
    // The step runs after the store and index are written; its error becomes set's error and both
    // are rolled back.
    auto r = v->set(name, "changed", [&]() -> std::expected<void, std::string> {
      ++ran;
      EXPECT_EQ(secrets_->get(v->service(), name), "changed");  // both written when it runs
      return std::unexpected("Could not save telegram.json: No space left on device");
    });
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().unsaved);
    EXPECT_EQ(r.error().message, "Could not save telegram.json: No space left on device");
    unchanged("then, " + name);
  }
  EXPECT_EQ(ran, 3);

  // With reads refused the current value cannot be kept for a rollback, so set fails before
  // changing anything.
  secrets_->fail_reads("locked");
  auto unread = v->set("OLD", "changed");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "Could not save the secret: locked");
  secrets_->fail_reads(std::nullopt);
  unchanged("unreadable");
  // No rollback has been refused yet, so nothing was logged.
  EXPECT_TRUE(logged.empty());

  // When even the way back is refused, the engine log says so (the name, never a value).
  ASSERT_FALSE(v->set("OLD", "changed", [&]() -> std::expected<void, std::string> {
    // Refusing writes inside the step makes the rollback's store write fail, which is logged with
    // the name and reason only.
    secrets_->fail_writes("refused");
    return std::unexpected("no");
  }));
  secrets_->fail_writes(std::nullopt);
  // The index is restored even though the store could not be.
  EXPECT_EQ(v->list(), listed);
  EXPECT_EQ(logged,
            std::vector<std::string>{
                "airdock: the secret OLD could not be put back as it was after a failed change: refused"});

  // A step that succeeds leaves the change in place.
  auto done = v->set("NEW", "n", [] { return std::expected<void, std::string>(); });
  // With a step that succeeds, the new value and the saved index both stay.
  ASSERT_TRUE(done);
  EXPECT_EQ(v->get("NEW"), "n");
  EXPECT_TRUE(open()->has("NEW"));
}

// An entry without updatedAt makes the whole index unreadable: it is renamed to .bad, the vault
// opens empty, and a later save leaves .bad alone.
TEST_F(Vault, AnUnreadableIndexIsSetAsideAndTheVaultOpensEmpty) {
  const std::string broken = R"([{"name":"A"},{"name":"B","updatedAt":1}])";
  write_file(index_, broken);
  auto v = open();
  EXPECT_TRUE(v->list().empty());
  EXPECT_FALSE(fs::exists(index_));
  EXPECT_EQ(read_file(index_.string() + ".bad"), broken);
  ASSERT_TRUE(v->set("NEW", "v"));
  EXPECT_EQ(open()->list().size(), 1u);
  EXPECT_EQ(read_file(index_.string() + ".bad"), broken);

  // When a name repeats, the later entry is kept, giving updatedAt 2.
  write_file(index_, R"([{"name":"A","updatedAt":1},{"name":"A","updatedAt":2}])");
  auto later = open()->list();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].updated_at, 2u);
}

// The variable's text is used as given, spaces included, unless it is null, blank or not valid
// text; then the default service name is used.
TEST(VaultService, ComesFromTheVariableWhenItHoldsText) {
  EXPECT_EQ(vault::service_name(nullptr), "zorvelle-airdock");
  EXPECT_EQ(vault::service_name("   "), "zorvelle-airdock");
  EXPECT_EQ(vault::service_name("\xFF"), "zorvelle-airdock");
  EXPECT_EQ(vault::service_name(" a "), " a ");
}

}  // namespace
