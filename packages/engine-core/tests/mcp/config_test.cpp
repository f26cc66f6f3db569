// mcp.json: what loads, what fails, what a save writes, and the name rule.
#include <engine_core/mcp/config.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace mcp = engine_core::mcp;
using test_support::make_temp_dir;
using test_support::read_file;
using test_support::write_file;

// Each test gets its own temporary folder, with path_ naming mcp.json inside it; the file itself
// exists only once a test writes it.
class McpConfigTest : public ::testing::Test {
 protected:
  // Removing the whole folder also clears any temporary files and subfolders a test leaves behind.
  ~McpConfigTest() override { fs::remove_all(dir_); }
  // Overwrites mcp.json with the given text before loading, so each loop case sees only its own
  // content.
  mcp::Result<mcp::McpFile> load_text(const std::string& text) {
    write_file(path_, text);
    return mcp::load(path_);
  }
  // dir_ must stay declared above path_: members are initialised in declaration order, and path_
  // is built from dir_.
  fs::path dir_ = make_temp_dir();
  fs::path path_ = dir_ / "mcp.json";
};

// A missing file loads as an empty config and is not created. Blank text, a lone non-breaking
// space, {} and an empty mcpServers map all load the same way, with nothing in other.
TEST_F(McpConfigTest, EmptyForms) {
  auto missing = mcp::load(path_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->servers.empty());
  EXPECT_FALSE(fs::exists(path_));
  for (std::string text : {"", " \n\t ", "\u00a0", "{}", R"({"mcpServers":{}})"}) {
    auto f = load_text(text);
    ASSERT_TRUE(f) << text << ": " << f.error();
    EXPECT_TRUE(f->servers.empty()) << text;
    EXPECT_TRUE(f->other.empty()) << text;
  }
}

// Repeated server names and repeated env keys keep the last value, so "twice" counts once among
// three servers and K ends as "2", while a field repeated inside one server is refused. Fields the
// struct does not know land in the server's other map, top-level ones in the file's other map. A
// server name with a space loads although validate_name rejects "a b".
TEST_F(McpConfigTest, ReadsServersByTheStrictRules) {
  auto f = load_text(R"({"mcpServers": {
    "empty": {},
    "odd name": {"command": "c", "cwd": null},
    "twice": {"command": "first"},
    "twice": {"command": "second", "args": ["a", "b c"], "env": {"K": "1", "K": "2"}, "cwd": "/w",
              "disabled": true, "url": {"z": [1, 2.5]}}
  }, "extra": [true]})");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->servers.size(), 3u);
  // An empty object compares equal to a default-constructed McpServerConfig.
  EXPECT_EQ(f->servers["empty"], mcp::McpServerConfig{});
  // A null cwd reads as no value, unlike a null disabled, args or env, which are refused below.
  EXPECT_EQ(f->servers["odd name"].cwd, std::nullopt);
  const auto& t = f->servers["twice"];
  EXPECT_EQ(t.command, "second");
  EXPECT_EQ(t.args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(t.env, (std::map<std::string, std::string>{{"K", "2"}}));
  EXPECT_EQ(t.cwd, "/w");
  EXPECT_TRUE(t.disabled);
  EXPECT_EQ(t.other.at("url"), nlohmann::json::parse(R"({"z":[1,2.5]})"));
  EXPECT_EQ(f->other.at("extra"), nlohmann::json::parse("[true]"));
}

// Every parse failure puts the same prefix and suffix around a fault text, and syntax faults carry
// a 1-based line and column. In "{\n  \"mcpServers\": {,}\n}" the second line holds two spaces,
// the 12-byte quoted key, a colon, a space and the brace, so the comma is column 18. A
// non-breaking space before content fails at column 1 though a lone one loads as empty. A
// byte-order mark is refused even with nothing after it.
TEST_F(McpConfigTest, RefusedFilesNameTheFault) {
  struct Case {
    std::string text, fault;
  };
  std::vector<Case> cases = {
      {R"({"mcpServers":{"a":{"command":"x","command":"y"}}})", "duplicate field `command`"},
      {R"({"mcpServers":{},"mcpServers":{}})", "duplicate field `mcpServers`"},
      {R"({"mcpServers":{"a":{"disabled":null}}})", "invalid type: null, expected a boolean"},
      {R"({"mcpServers":{"a":{"args":null}}})", "invalid type: null, expected a sequence"},
      {R"({"mcpServers":{"a":{"env":null}}})", "invalid type: null, expected a map"},
      {R"({"mcpServers":{"a":{"env":{"K":1}}}})", "invalid type: integer `1`, expected a string"},
      {R"({"mcpServers":{"a":{"args":[2]}}})", "invalid type: integer `2`, expected a string"},
      {R"({"mcpServers":{"a":[]}})", "invalid type: sequence, expected struct McpServerConfig"},
      {R"([])", "invalid type: sequence, expected struct McpFile"},
      {"{} x", "line 1, column 4"},
      {"\u00a0{}", "line 1, column 1"},
      {"{\n  \"mcpServers\": {,}\n}", "line 2, column 18"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: byte-order mark"},
      {"\xEF\xBB\xBF", "line 1, column 1: byte-order mark"},
  };
  for (const auto& c : cases) {
    auto f = load_text(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_TRUE(f.error().starts_with("mcp.json could not be read: ")) << f.error();
    EXPECT_TRUE(f.error().ends_with(". Fix the file or delete it.")) << f.error();
    EXPECT_NE(f.error().find(c.fault), std::string::npos) << c.text << " -> " << f.error();
  }
  // Opening failures use their own prefix and carry the system's error text instead of a parse
  // fault.
  fs::create_directory(dir_ / "folder.json");
  auto folder = mcp::load(dir_ / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "mcp.json could not be opened: Is a directory");
  // A 0xff byte inside a key is reported as an opening failure, not with the parse-error prefix.
  auto not_text = load_text("{\"\xff\":1}");
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().starts_with("mcp.json could not be opened: ")) << not_text.error();
}

// Saving writes two-space-indented JSON with mcpServers first and the other top-level keys sorted
// after it, so "aa" precedes "zz" whatever the input order. Servers and env keys are sorted. Each
// server always writes command, args and env, writes cwd only when set and disabled only when
// true, then its unknown fields. The output reloads to equal values and is readable and writable
// by the owner only.
TEST_F(McpConfigTest, SaveWritesKnownKeysFirstAndKeepsTheRest) {
  auto f = load_text(R"({"zz": 1, "mcpServers": {"b": {"url": "u", "disabled": false, "command": "c"},
    "a": {"projectFolder": "/p", "cwd": "/w", "env": {"B": "2", "A": "1"}, "disabled": true, "args": ["x"]}},
    "aa": {"k": null}})");
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(mcp::save(path_, *f));
  EXPECT_EQ(read_file(path_), R"({
  "mcpServers": {
    "a": {
      "command": "",
      "args": [
        "x"
      ],
      "env": {
        "A": "1",
        "B": "2"
      },
      "cwd": "/w",
      "disabled": true,
      "projectFolder": "/p"
    },
    "b": {
      "command": "c",
      "args": [],
      "env": {},
      "url": "u"
    }
  },
  "aa": {
    "k": null
  },
  "zz": 1
})");
  auto again = mcp::load(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->servers, f->servers);
  EXPECT_EQ(again->other, f->other);
  // Zero-initialised so the struct holds no garbage; the 0777 mask drops the file-type bits before
  // the permissions are compared.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A leftover mcp.json.tmp with wider permissions does not stop a save, and no temporary file
// remains after a successful one.
TEST_F(McpConfigTest, SaveMakesAStaleTemporaryFilePrivateAndCleansUpAFailedRename) {
  auto tmp = dir_ / "mcp.json.tmp";
  write_file(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  mcp::McpFile f;
  f.servers["a"].command = "x";
  ASSERT_TRUE(mcp::save(path_, f));
  EXPECT_FALSE(fs::exists(tmp));

  // A folder where the file should be: the rename fails and the temporary file goes.
  auto blocked = dir_ / "sub" / "mcp.json";
  // The subfolder keeps the blocking directory non-empty, and a file cannot be renamed over a
  // directory.
  fs::create_directories(blocked / "inside");
  auto failed = mcp::save(blocked, f);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save mcp.json: ")) << failed.error();
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "mcp.json.tmp"));

  // A regular file sits where the config folder must be created, which gives a folder-creation
  // error rather than a save error.
  write_file(dir_ / "file", "");
  auto no_folder = mcp::save(dir_ / "file" / "mcp.json", f);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("Could not create the config folder: ")) << no_folder.error();
}

// Length is checked first and counted in bytes. Thirty-three copies of the two-byte é are 66 bytes
// and get the length message, while thirty copies are 60 bytes and fail only on characters.
// Sixty-four letters pass; 65 letters and the empty name fail on length.
TEST(McpNames, LengthFirstThenCharacters) {
  const std::string length = "Name must be 1 to 64 characters.";
  const std::string chars = "Name can use only letters, digits, '-', '_' and '.'.";
  std::string two_byte = "\u00e9";
  std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(64, 'a'), ""},
      {"Mixed.Case-1_x", ""},
      {"", length},
      {std::string(65, 'a'), length},
      {[&] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += two_byte;
         return s;
       }(),
       length},
      {[&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += two_byte;
         return s;
       }(),
       chars},
      {"\u00e9", chars},
      {"a b", chars},
  };
  // An empty expected message means the name must be accepted.
  for (const auto& [name, message] : cases) {
    auto r = mcp::validate_name(name);
    if (message.empty())
      EXPECT_TRUE(r) << name;
    else
      EXPECT_EQ(r.error(), message) << name;
  }
}

}  // namespace
