// The index file: what reads, the exact form written, and what happens to a file that does
// not read or cannot be written.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace library_fixture;
using library::IndexFile;
using library::Link;
using library::Registered;

// Doubled braces are fmt escapes for literal braces. extra_fields is spliced in before the closing
// brace, so an empty argument gives a record with no createdAt, which parse_index refuses.
std::string reg(std::string_view extra_fields) {
  return fmt::format(R"({{"id":"r1","title":"T","path":"/p","sourceApp":"hub"{}}})", extra_fields);
}

// Absent top-level keys give an empty index, and unknown keys are ignored. A present value must
// have its type: createdAt must be an integer from 0 to 18446744073709551615, previewPath and a
// link's target must be strings or null, and registered and links must be an array and an object
// of arrays. One bad record refuses the whole file.
TEST(LibraryIndex, ReadsLenientlyAboutMissingAndStrictlyAboutPresent) {
  const std::string good = reg(R"(,"createdAt":5)");
  struct Case {
    std::string text;
    std::optional<std::size_t> registrations;  // none: the file is not an index
  } cases[] = {
      {"{}", 0},
      {R"({"registered":[)" + good + "]}", 1},
      {R"({"registered":[)" + reg(R"(,"createdAt":18446744073709551615,"previewPath":null,"x":1)") +
           "],\"y\":2}",
       1},
      {R"({"registered":[], "registered":[)" + good + "]}", 1},  // a repeated key keeps its last value
      {R"({"links":{"image:a":[{"app":"a","label":"l","at":0}]}})", 0},
      {"null", std::nullopt},
      {"{\"registered\":[", std::nullopt},
      {R"({"registered":[)" + good + "," + reg("") + "]}", std::nullopt},  // one lacks createdAt
      {R"({"registered":[)" + reg(R"(,"createdAt":-1)") + "]}", std::nullopt},
      {R"({"registered":[)" + reg(R"(,"createdAt":1.5)") + "]}", std::nullopt},
      {R"({"registered":[)" + reg(R"(,"createdAt":18446744073709551616)") + "]}", std::nullopt},
      {R"({"registered":[)" + reg(R"(,"createdAt":"5")") + "]}", std::nullopt},
      {R"({"registered":[)" + reg(R"(,"createdAt":5,"previewPath":7)") + "]}", std::nullopt},
      {R"({"registered":null})", std::nullopt},
      {R"({"links":[]})", std::nullopt},
      {R"({"links":{"image:a":{}}})", std::nullopt},
      {R"({"links":{"image:a":[{"app":"a","label":"l","target":3,"at":0}]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto index = library::parse_index(c.text);
    // ASSERT keeps *c.registrations and index-> from being read when only one side is empty.
    ASSERT_EQ(index.has_value(), c.registrations.has_value()) << c.text;
    if (index) {
      EXPECT_EQ(index->registered.size(), *c.registrations) << c.text;
    }
  }
}

// Records keep their declared field order, while keys of links and of meta come out sorted: app:z
// comes before video:b though added after it, and a before z. Empty optionals and a null meta are
// written as null, with two-space indents and no final newline.
TEST(LibraryIndex, WritesThePrettyFormInDeclaredOrder) {
  IndexFile index;
  index.registered.push_back(Registered{"r1", "One", "/a/one.txt", "hub", 7, std::nullopt, nullptr});
  index.registered.push_back(
      Registered{"r2", "Two", "/a/two.png", "ide", 8, "/a/p.png", nlohmann::json{{"z", 1}, {"a", "é"}}});
  index.links["video:b"] = {Link{"ide", "Opened", std::nullopt, 3}};
  index.links["app:z"] = {Link{"hub", "Pinned", "board", 4}};
  const char* want = R"({
  "registered": [
    {
      "id": "r1",
      "title": "One",
      "path": "/a/one.txt",
      "sourceApp": "hub",
      "createdAt": 7,
      "previewPath": null,
      "meta": null
    },
    {
      "id": "r2",
      "title": "Two",
      "path": "/a/two.png",
      "sourceApp": "ide",
      "createdAt": 8,
      "previewPath": "/a/p.png",
      "meta": {
        "a": "é",
        "z": 1
      }
    }
  ],
  "links": {
    "app:z": [
      {
        "app": "hub",
        "label": "Pinned",
        "target": "board",
        "at": 4
      }
    ],
    "video:b": [
      {
        "app": "ide",
        "label": "Opened",
        "target": null,
        "at": 3
      }
    ]
  }
})";
  EXPECT_EQ(library::index_text(index), want);
  // Reading the written text back gives an equal IndexFile, so writer and reader agree field for
  // field.
  EXPECT_EQ(library::parse_index(want), index);
}

// The unknown record key extra and top-level key future survive reading but not the rewrite that
// add_link causes. The expected text is index_text of the known fields plus the new link, and a
// null previewPath reads as empty.
TEST(LibraryIndex, NextWriteDropsUnknownKeysAndWritesAbsentValuesAsNull) {
  LibraryTree tree;
  tree.file("library/index.json",
            R"({"registered":[{"id":"r1","title":"T","path":"/p","sourceApp":"hub","createdAt":5,
                "previewPath":null,"extra":true}],"future":1})");
  auto lib = tree.open();
  lib->add_link("image:x", Link{"ide", "Used", std::nullopt, 9});
  IndexFile want;
  want.registered.push_back(Registered{"r1", "T", "/p", "hub", 5, std::nullopt, nullptr});
  want.links["image:x"] = {Link{"ide", "Used", std::nullopt, 9}};
  EXPECT_EQ(read_file(tree.root() / "library/index.json"), library::index_text(want));
}

// Each text is a file that does not read: null, broken JSON, and a record lacking createdAt. Since
// index.json.bad already exists, open moves the file to index.json.2.bad, leaves the older copy
// untouched, and logs one line naming the new one.
TEST(LibraryIndex, AFileThatIsNotAnIndexIsSetAsideAtOpen) {
  for (std::string text :
       {std::string("null"), std::string("{broken"), R"({"registered":[)" + reg("") + "]}"}) {
    LibraryTree tree;
    tree.file("library/index.json", text);
    tree.file("library/index.json.bad", "older");
    std::vector<std::string> lines;
    auto lib = library::Library::at(tree.root(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_FALSE(fs::exists(tree.root() / "library/index.json")) << text;
    EXPECT_EQ(read_file(tree.root() / "library/index.json.bad"), "older");
    EXPECT_EQ(read_file(tree.root() / "library/index.json.2.bad"), text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].starts_with("library: ")) << lines[0];
    EXPECT_NE(lines[0].find("index.json.2.bad"), std::string::npos) << lines[0];

    // The next edit writes a fresh index beside the kept ones.
    lib->add_link("image:x", Link{"ide", "Used", std::nullopt, 1});
    // The fresh index holds only the new link, nothing carried over from the set-aside file.
    EXPECT_EQ(library::parse_index(read_file(tree.root() / "library/index.json"))->links.size(), 1u);
    EXPECT_EQ(read_file(tree.root() / "library/index.json.2.bad"), text);
  }
}

// A root that does not exist yet is opened with no folder made and nothing logged.
TEST(LibraryIndex, OpeningCreatesNothingAndTheFirstEditWritesTheFile) {
  LibraryTree tree;
  std::vector<std::string> lines;
  auto lib = library::Library::at(tree.root(), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(lib->all()->empty());
  EXPECT_FALSE(fs::exists(tree.root()));
  EXPECT_TRUE(lines.empty());

  lib->add_link("image:x", Link{"ide", "Used", std::nullopt, 1});
  EXPECT_TRUE(fs::is_regular_file(tree.root() / "library/index.json"));
  EXPECT_FALSE(fs::exists(tree.root() / "library/index.json.tmp"));
  // Masking with perms::all keeps only permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(tree.root() / "library/index.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A directory at index.json.tmp makes the save fail with the error text "Is a directory". Both
// edits then report unsaved, and neither the in-memory list nor the file on disk changes.
TEST(LibraryIndex, AnEditThatCannotBeWrittenChangesNothing) {
  LibraryTree tree;
  tree.file("library/index.json", R"({"registered":[]})");
  write_file(tree.outside() / "a.txt", "a");
  auto lib = tree.open();
  // A folder where the temporary file goes makes every write fail, whoever runs the test.
  const auto tmp = tree.root() / "library/index.json.tmp";
  fs::create_directories(tmp);

  auto item = lib->register_file("A", (tree.outside() / "a.txt").string(), "hub", std::nullopt, nullptr);
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().unsaved);
  EXPECT_EQ(item.error().message, "Could not save the library index: Is a directory");
  auto linked = lib->add_link("image:x", Link{"ide", "Used", std::nullopt, 1});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().unsaved);
  EXPECT_TRUE(lib->all()->empty());
  EXPECT_EQ(read_file(tree.root() / "library/index.json"), R"({"registered":[]})");

  // Once writing works again, an edit goes through whole.
  fs::remove(tmp);
  item = lib->register_file("A", (tree.outside() / "a.txt").string(), "hub", std::nullopt, nullptr);
  ASSERT_TRUE(item) << item.error().message;
  auto written = library::parse_index(read_file(tree.root() / "library/index.json"));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->registered.size(), 1u);
  // The stored id lacks the file: prefix that the returned item's id carries.
  EXPECT_EQ("file:" + written->registered[0].id, item->id);
}

}  // namespace
