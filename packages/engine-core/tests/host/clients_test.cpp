/*
 * Tests the client-app registry, which keeps one JSON file per app in a private folder.
 * register_app creates or rotates an app's secret and writes its file. verify maps a secret back
 * to an app id from memory only, while changed, refresh and reload pick up what other processes
 * wrote. The app id rule, the secret's shape, revoking, listing order and the ping proof, an
 * HMAC-SHA256 keyed by the secret's hash, are covered too.
 */
#include <engine_core/host/clients.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using engine_core::clients::Client;
using engine_core::clients::Clients;
using engine_core::clients::to_file_text;

namespace {

// Returns only the permission bits; a failed stat leaves the zeroed struct, so a missing path
// reads as mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets a fresh temporary home; folder is the clients folder under its data root, created
// by the first successful registration.
class ClientsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path folder = home.data_root() / "engine" / "clients";
};

}  // namespace

// Accepted ids are 1 to 32 lowercase letters, digits or hyphens, a leading hyphen included; 33
// characters, capitals, underscores, dots, slashes and spaces are refused.
TEST(AppId, Rule) {
  for (const char* ok : {"hub", "a", "my-app-2", "--rotate", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(engine_core::clients::valid_app_id(ok)) << ok;
  for (const char* bad :
       {"", "abcdefghijklmnopqrstuvwxyz0123456", "Hub", "my_app", "app.x", "a/b", "..", "h b"})
    EXPECT_FALSE(engine_core::clients::valid_app_id(bad)) << bad;
}

TEST(Secret, IsTwoVersion4UuidsInHex) {
  // The 8-character prefix plus two 32-digit UUIDs gives 72. In each UUID, digit 13 must be 4 and
  // digit 17 must be 8, 9, a or b.
  static const std::regex shape("zor_eng_([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}");
  auto a = engine_core::clients::new_secret();
  EXPECT_EQ(a.size(), 72u);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, engine_core::clients::new_secret());
}

TEST_F(ClientsTest, RegisterKeepsOrRotatesTheSecret) {
  Clients reg(folder);
  auto first = reg.register_app("hub", false);
  ASSERT_TRUE(first.has_value());
  auto again = reg.register_app("hub", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->secret, first->secret);
  EXPECT_EQ(again->createdAt, first->createdAt);

  auto rotated = reg.register_app("hub", true);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->secret, first->secret);
  EXPECT_EQ(reg.verify(first->secret), std::nullopt) << "the old secret stops at once";
  EXPECT_EQ(reg.verify(rotated->secret), "hub");
  EXPECT_EQ(reg.secret_of("hub"), rotated->secret);
}

TEST_F(ClientsTest, FileFormatAndPrivateModes) {
  Clients reg(folder);
  auto c = reg.register_app("studio", false);
  ASSERT_TRUE(c.has_value());
  // The members appear as app, secret, createdAt with two-space indentation and no trailing
  // newline.
  auto text = test_support::read_file(folder / "studio.json");
  EXPECT_EQ(text, "{\n  \"app\": \"studio\",\n  \"secret\": \"" + c->secret +
                      "\",\n  \"createdAt\": " + std::to_string(c->createdAt) + "\n}");
  EXPECT_EQ(mode_of(folder / "studio.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"studio.json"}) << "no temp file is left";
}

TEST_F(ClientsTest, RegisterRefusesBadIdsAndReportsFailures) {
  Clients reg(folder);
  auto bad = reg.register_app("Hub", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid app id: Hub");
  EXPECT_FALSE(fs::exists(folder)) << "nothing is created for a refused id";

  // A file where the clients folder should be.
  test_support::write_file(home.data_root() / "engine" / "blocked", "x");
  // A plain file sits where this registry's folder would be, so creating the folder fails and the
  // error begins with the fixed prefix.
  Clients blocked(home.data_root() / "engine" / "blocked");
  auto r = blocked.register_app("hub", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Could not create the clients folder: ", 0), 0u) << r.error();
}

TEST_F(ClientsTest, ReadsOnlyAppFilesNamingTheirAppAndSeesOtherProcesses) {
  Clients reg(folder);
  ASSERT_TRUE(reg.register_app("hub", false).has_value());
  // The registry's own write does not count as an outside change.
  EXPECT_FALSE(reg.changed());
  // Each fake secret is one letter repeated 64 times, so the letter tells which file a verified
  // secret came from.
  auto client = [](std::string app, char fill) {
    return Client{std::move(app), "zor_eng_" + std::string(64, fill), 5};
  };
  // Each holds a well-formed client that must not be taken.
  test_support::write_file(folder / "notes.txt", to_file_text(client("notes", 'n')));
  test_support::write_file(folder / "other.json", to_file_text(client("airdock", 'o')));
  test_support::write_file(folder / "studio.json.tmp", to_file_text(client("studio", 't')));
  test_support::write_file(folder / "studio.json.0123.tmp", to_file_text(client("studio", 'u')));
  // A registration still being written by a live writer, which holds its lock.
  auto live = folder / "studio.json.4567.tmp";
  test_support::write_file(live, to_file_text(client("studio", 'v')));
  // The exclusive flock marks this temp file as in use; the refresh must keep a locked temp file
  // and delete unlocked ones.
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  test_support::write_file(folder / "broken.json", "{not json");
  test_support::write_file(folder / "partial.json", R"({"app":"partial","secret":"s"})");
  fs::create_directories(folder / "sub.json");
  ::mkfifo((folder / "pipe.json").c_str(), 0600);  // never blocks a reload
  // Registered "by another process" after this registry loaded: seen once refreshed.
  test_support::write_file(folder / "airdock.json", to_file_text(client("airdock", 'a')));
  EXPECT_EQ(reg.verify(client("airdock", 'a').secret), std::nullopt) << "lookups never read the disk";
  EXPECT_TRUE(reg.changed());
  // After the refresh, only a <id>.json file whose app member equals that id is taken. other.json
  // names another app, .txt and .tmp files lack the suffix, and the broken, partial, directory and
  // fifo entries are skipped without error.
  reg.refresh();
  EXPECT_EQ(reg.verify(client("airdock", 'a').secret), "airdock");
  for (char fill : {'n', 'o', 't', 'u', 'v'})
    EXPECT_EQ(reg.verify("zor_eng_" + std::string(64, fill)), std::nullopt);
  std::vector<std::string> apps;
  for (const auto& c : reg.list()) apps.push_back(c.app);
  EXPECT_EQ(apps, (std::vector<std::string>{"airdock", "hub"}));
  EXPECT_FALSE(fs::exists(folder / "studio.json.tmp")) << "abandoned temp files are removed";
  EXPECT_FALSE(fs::exists(folder / "studio.json.0123.tmp"));
  EXPECT_TRUE(fs::exists(live)) << "one being written is left alone";
  ::close(held);

  // A client file removed by hand is gone after the next refresh.
  fs::remove(folder / "airdock.json");
  reg.refresh();
  EXPECT_EQ(reg.verify(client("airdock", 'a').secret), std::nullopt);
}

TEST_F(ClientsTest, AWrongSecretReadsNoFile) {
  // Two hundred files, each holding a 72-character secret, add up to far more than 4096 bytes, so
  // a single reread of the folder would break the limit below.
  for (int i = 0; i < 200; ++i) {
    auto app = "app-" + std::to_string(i);
    test_support::write_file(folder / (app + ".json"),
                             to_file_text({app, engine_core::clients::new_secret(), 1}));
  }
  Clients reg(folder);
  ASSERT_EQ(reg.list().size(), 200u);
  auto read_bytes = [] {
    // rchar counts the bytes this thread has read, so it measures only this test's own reads.
    auto io = test_support::read_file("/proc/thread-self/io");
    return std::stoull(io.substr(io.find("rchar: ") + 7));
  };
  auto before = read_bytes();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(reg.verify("zor_eng_wrong"), std::nullopt);
    reg.refresh();  // what the gate does after a miss
  }
  EXPECT_LT(read_bytes() - before, 4096u) << "the folder was read again";
}

TEST_F(ClientsTest, ConcurrentRegistrationsOfOneAppAllSucceed) {
  // Two registries stand for two register-client processes.
  Clients a(folder), b(folder);
  std::atomic<int> failures{0};
  // Both registries rotate the same app 30 times at once. Every write must succeed even when the
  // other one replaces the file in between, and the file left last must parse.
  auto rotate = [&](Clients& reg) {
    for (int i = 0; i < 30; ++i)
      if (auto r = reg.register_app("studio", true); !r) {
        ADD_FAILURE() << r.error();
        ++failures;
      }
  };
  std::thread t1(rotate, std::ref(a)), t2(rotate, std::ref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 0);
  auto last = engine_core::clients::parse_client(test_support::read_file(folder / "studio.json"));
  ASSERT_TRUE(last.has_value());
  // reload rereads the folder, so a sees whichever secret was written last, possibly by b.
  a.reload();
  EXPECT_EQ(a.verify(last->secret), "studio");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"studio.json"}) << "no temp file is left";
}

TEST_F(ClientsTest, RevokeRemovesTheFileAndTheSecret) {
  Clients reg(folder);
  auto c = reg.register_app("studio", false);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(reg.revoke("studio"));
  EXPECT_EQ(reg.verify(c->secret), std::nullopt);
  // revoke reports whether a file was removed, so a second revoke of the same app gives false.
  EXPECT_FALSE(reg.revoke("studio"));
  EXPECT_FALSE(reg.revoke("../engine")) << "bad ids never touch the disk";
  EXPECT_EQ(reg.secret_of("Studio"), std::nullopt);
}

TEST_F(ClientsTest, ListIsSortedByAppId) {
  Clients reg(folder);
  for (const char* app : {"studio", "hub", "airdock"}) ASSERT_TRUE(reg.register_app(app, false).has_value());
  std::vector<std::string> apps;
  for (const auto& c : reg.list()) apps.push_back(c.app);
  EXPECT_EQ(apps, (std::vector<std::string>{"airdock", "hub", "studio"}));
}

TEST_F(ClientsTest, UnlistableFolderGivesAnEmptyRegistry) {
  // A folder that does not exist gives an empty registry, not an error.
  Clients reg(home.data_root() / "missing");
  EXPECT_TRUE(reg.list().empty());
  EXPECT_EQ(reg.verify("zor_eng_x"), std::nullopt);
}

TEST(PingProof, MatchesAnIndependentHmac) {
  // HMAC-SHA256 computed by hand: H((K' ^ opad) || H((K' ^ ipad) || m)), K' = SHA-256(secret).
  const std::string secret = "zor_eng_" + std::string(32, '1') + std::string(32, '2');
  const std::string nonce = "abcdefghijklmnop";
  // The 32-byte digest fills half of the 64-byte block and the zero initialiser pads the rest, as
  // HMAC does for a key shorter than its block.
  unsigned char key[64] = {};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner += "zorvelle-engine-ping:" + nonce;
  unsigned char ih[32];
  SHA256(reinterpret_cast<const unsigned char*>(inner.data()), inner.size(), ih);
  outer.append(reinterpret_cast<char*>(ih), 32);
  unsigned char oh[32];
  SHA256(reinterpret_cast<const unsigned char*>(outer.data()), outer.size(), oh);
  char hex[65];
  // Each byte becomes two lowercase hex digits; snprintf also writes a terminating zero, which is
  // why hex has 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", oh[i]);

  auto proof = engine_core::clients::ping_proof(secret, nonce);
  EXPECT_EQ(proof, std::string(hex, 64));
  EXPECT_NE(proof, engine_core::clients::ping_proof(secret, nonce + "q"));
}
