/*
 * Tests the per-bot document store in `kn`: which file names are allowed, the ordered checks `put`
 * makes before writing, and how `list` reports sizes and character counts. It also covers removal,
 * the 50-document and 100 MB limits, and concurrent puts. Each test gets a fresh temp directory
 * whose `knowledge` subfolder holds the documents, with each extracted text stored under `.text`
 * as the document's name plus `.txt`. The fixture helpers either lay files out directly, bypassing
 * `put`, or read files and listings back to compare with what the API returned.
 */
#include <engine_core/airdock/knowledge.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kn = engine_core::airdock::knowledge;
using namespace test_support;

// The tests compare `error()` to these strings exactly, so any change to the store's wording has
// to be made here too.
const std::string kBadName = "Use a PDF, text, Markdown or CSV file with a plain file name.";
const std::string kNoText =
    "No text could be read from this document. A scanned PDF needs text recognition first.";
const std::string kTooMany = "A bot can have at most 50 documents.";
const std::string kTooBig = "A bot's documents can take at most 100 MB together.";

class Knowledge : public ::testing::Test {
 protected:
  // Removing the whole temp directory, which also holds `docs_`, leaves nothing behind for the
  // next test.
  ~Knowledge() override { fs::remove_all(dir_); }

  // A document copied in by hand, `size` bytes long without taking the room.
  void lay_out(const std::string& name, std::uintmax_t size = 1) {
    fs::create_directories(docs_);
    std::ofstream(docs_ / name).put('x');
    // Writing one byte makes the file exist, and `resize_file` then sets the length that `list`
    // and the total-size limit see.
    fs::resize_file(docs_ / name, size);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& d : kn::list(dir_)) out.push_back(d.name);
    return out;
  }

  fs::path dir_ = make_temp_dir();
  fs::path docs_ = dir_ / "knowledge";
};

TEST_F(Knowledge, NamesFollowTheRule) {
  // 116 plus the four-byte extension is 120 bytes, and it is accepted; the same name with one more
  // `a` (121 bytes) is in the rejected list.
  const std::string longest = std::string(116, 'a') + ".txt";
  for (const std::string& ok : {"report.pdf", "Notes.MD", "data.CSV", "plan.markdown", "a b.txt",
                                "report.PDF", "h\xC3\xA9llo.md", longest.c_str()})
    EXPECT_TRUE(kn::valid_name(ok)) << ok;
  // Rejected names include a bare extension, a trailing dot or space, a wrong or missing
  // extension, separators and reserved punctuation, control and non-UTF-8 bytes, and the empty
  // name.
  for (const std::string& bad :
       {std::string(".md"), std::string("report.md."), std::string("report.md "), std::string("report.docx"),
        std::string("report"), std::string("a/b.md"), std::string("a:b.md"), std::string("a|b.md"),
        std::string("a\"b.md"), std::string("a\x01.md"), std::string("a\xC2\x85.md"), std::string("a\xFF.md"),
        std::string(), "a" + longest})
    EXPECT_FALSE(kn::valid_name(bad)) << bad;
}

TEST_F(Knowledge, PutChecksInOrderBeforeAnyWrite) {
  const std::string big(kn::kMaxDocBytes + 1, 'x');
  const std::string long_text(kn::kMaxTextBytes + 1, 'x');
  struct Case {
    std::string name, bytes, text, error;
  };
  // Each case also fails every check after the one it expects, so the returned error shows the
  // order: name, document size, text size, then text that is only whitespace.
  const Case cases[] = {
      {"a:b.md", big, "", kBadName},
      {"a.md", big, long_text, "A document can be at most 20 MB."},
      {"a.md", "", long_text, "This document has more than 5 MB of text. Split it into smaller files."},
      {"a.md", "", " \n\t\xE3\x80\x80", kNoText},
  };
  for (const auto& c : cases) {
    auto r = kn::put(dir_, c.name, c.bytes, c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused call created the knowledge folder, so every check runs before anything is written.
  EXPECT_FALSE(fs::exists(docs_));
}

TEST_F(Knowledge, PutStoresBytesAndTextAndListsThem) {
  // The bytes hold an embedded NUL, so the length-taking constructor is needed. The text is 6
  // bytes but 5 characters: `size` counts document bytes and `chars` counts UTF-8 characters of
  // the text.
  auto r = kn::put(dir_, "report.pdf", std::string("%PDF\0x", 6), "h\xC3\xA9llo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "report.pdf");
  EXPECT_EQ(r->size, 6u);
  EXPECT_EQ(r->chars, 5u);
  EXPECT_GT(r->added_at, 0u);
  EXPECT_EQ(read(docs_ / "report.pdf"), std::string("%PDF\0x", 6));
  EXPECT_EQ(read(docs_ / ".text" / "report.pdf.txt"), "h\xC3\xA9llo");
  EXPECT_EQ(kn::list(dir_), std::vector<kn::KnowledgeDoc>{*r});
  // The keys come out sorted, with `added_at` written as `addedAt`.
  EXPECT_EQ(r->to_value().dump(),
            R"({"addedAt":)" + std::to_string(r->added_at) + R"(,"chars":5,"name":"report.pdf","size":6})");

  // An empty document with a real text is a document.
  EXPECT_TRUE(kn::put(dir_, "empty.txt", "", "words"));
}

TEST_F(Knowledge, ListKeepsValidRegularFilesInCaseFreeOrder) {
  lay_out("cherry.md");
  lay_out("Banana.md");
  lay_out("apple.md");
  lay_out("x.docx");
  lay_out("left.tmp-upload");
  fs::create_directories(docs_ / "folder.md");
  fs::create_symlink(docs_ / "apple.md", docs_ / "link.md");
  fs::create_directories(docs_ / ".text");
  std::ofstream(docs_ / ".text" / "Banana.md.txt") << "ok";
  std::ofstream(docs_ / ".text" / "cherry.md.txt") << "bad \xFF";
  // `Banana` sorts between `apple` and `cherry`, so the order ignores case. The `.docx` file, the
  // leftover `.tmp-upload`, the directory, the symlink and `.text` are all left out.
  EXPECT_EQ(names(), (std::vector<std::string>{"apple.md", "Banana.md", "cherry.md"}));
  auto docs = kn::list(dir_);
  EXPECT_EQ(docs[0].chars, 0u);  // no text file
  EXPECT_EQ(docs[1].chars, 2u);
  EXPECT_EQ(docs[2].chars, 0u);  // not UTF-8
  // A missing store folder lists as empty rather than failing.
  EXPECT_TRUE(kn::list(dir_ / "missing").empty());
}

TEST_F(Knowledge, CountsCharactersAcrossReadPieces) {
  // Three-byte characters that straddle the reader's 64 KiB pieces.
  std::string text = "a";
  // The total is 1 + 50,000 × 3 = 150,001 bytes. With 64 KiB pieces, the boundary at byte 131,072
  // falls inside a character, so a partial sequence has to carry over to the next read.
  for (int k = 0; k < 50'000; ++k) text += "\xE2\x82\xAC";
  ASSERT_TRUE(kn::put(dir_, "euro.txt", "x", text));
  EXPECT_EQ(kn::list(dir_).at(0).chars, 50'001u);
}

TEST_F(Knowledge, TextsThatAreNotUtf8CountNoCharacters) {
  // Two four-byte characters around a space count 3. Any malformed sequence makes the whole text
  // count 0, not a partial count.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"plain ascii text", 16},      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", 3},
      {"overlong \xC0\x80", 0},      {"overlong \xE0\x80\x80", 0},
      {"surrogate \xED\xA0\x80", 0}, {"past the end \xF4\x90\x80\x80", 0},
      {"cut short \xE2\x82", 0},     {"stray \x80", 0},
  };
  lay_out("t.md");
  fs::create_directories(docs_ / ".text");
  for (const auto& [text, chars] : cases) {
    // The same text file is truncated and rewritten each round, and each `list` call reflects the
    // current contents.
    std::ofstream(docs_ / ".text" / "t.md.txt", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(kn::list(dir_).at(0).chars, chars) << text;
  }
}

TEST_F(Knowledge, SizeLimitsHoldAtTheirEdges) {
  // Exactly `kMaxDocBytes` and exactly `kMaxTextBytes` are both accepted.
  EXPECT_TRUE(
      kn::put(dir_, "edge.pdf", std::string(kn::kMaxDocBytes, 'x'), std::string(kn::kMaxTextBytes, 'y')));
  fs::remove_all(docs_);
  // Five full-size documents make 100 MB, the total cap, so even a 1-byte new document is refused.
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"}) lay_out(name, kn::kMaxDocBytes);
  auto over = kn::put(dir_, "f.txt", "x", "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kTooBig);
  // A replaced document's old size does not count.
  EXPECT_TRUE(kn::put(dir_, "a.pdf", "small", "x"));
  EXPECT_TRUE(kn::put(dir_, "f.txt", std::string(kn::kMaxDocBytes - 5, 'x'), "x"));
  EXPECT_FALSE(kn::put(dir_, "g.txt", "x", "x"));
}

TEST_F(Knowledge, FiftyDocumentsAtMostButReplacingOneIsFine) {
  // Fifty laid-out documents reach the count cap: a new name is refused, while an existing name is
  // replaced and the count stays 50.
  for (int k = 0; k < 50; ++k) lay_out("d" + std::to_string(k) + ".md");
  auto r = kn::put(dir_, "new.md", "x", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTooMany);
  EXPECT_TRUE(kn::put(dir_, "d7.md", "new", "x"));
  EXPECT_EQ(kn::list(dir_).size(), 50u);
}

TEST_F(Knowledge, RemoveTakesTheDocumentAndItsText) {
  ASSERT_TRUE(kn::put(dir_, "a.md", "x", "text"));
  EXPECT_TRUE(kn::remove(dir_, "a.md"));
  EXPECT_FALSE(fs::exists(docs_ / "a.md"));
  EXPECT_FALSE(fs::exists(docs_ / ".text" / "a.md.txt"));
  lay_out("real.md");
  fs::create_symlink(docs_ / "real.md", docs_ / "link.md");
  fs::create_directories(docs_ / "dir.md");
  // An already removed name, an invalid name, a directory and a path leading outside the folder
  // all get the same not-found message.
  for (const char* gone : {"a.md", "a:b.md", "dir.md", "../x.md"}) {
    auto r = kn::remove(dir_, gone);
    ASSERT_FALSE(r) << gone;
    EXPECT_EQ(r.error(), "There is no such document.");
  }
  // A link to a regular file counts as one; the link goes, its target stays.
  EXPECT_TRUE(kn::remove(dir_, "link.md"));
  EXPECT_TRUE(fs::exists(docs_ / "real.md"));
}

TEST_F(Knowledge, ConcurrentUploadsAtTheFiftyEdgeStoreOne) {
  // With 49 documents there is room for exactly one more. The test expects exactly one of the two
  // racing puts to succeed, which needs `put`'s count check and write not to interleave.
  for (int k = 0; k < 49; ++k) lay_out("d" + std::to_string(k) + ".md");
  std::vector<bool> stored(2);
  {
    std::jthread a([&] { stored[0] = kn::put(dir_, "one.md", "1", "x").has_value(); });
    std::jthread b([&] { stored[1] = kn::put(dir_, "two.md", "2", "x").has_value(); });
  }
  EXPECT_NE(stored[0], stored[1]);
  EXPECT_EQ(kn::list(dir_).size(), 50u);
}

TEST_F(Knowledge, NamesSharingATemporaryFileNeverMixBytes) {
  // report.pdf and report.md both go through report.tmp-upload.
  const std::string pdf(3'000'000, 'p'), md(3'000'000, 'm');
  // Each round's threads join at the end of the loop body. The final reads show each name ends
  // with its own 3 MB, not the other's.
  for (int round = 0; round < 4; ++round) {
    std::jthread a([&] { ASSERT_TRUE(kn::put(dir_, "report.pdf", pdf, "p")); });
    std::jthread b([&] { ASSERT_TRUE(kn::put(dir_, "report.md", md, "m")); });
  }
  EXPECT_EQ(read(docs_ / "report.pdf"), pdf);
  EXPECT_EQ(read(docs_ / "report.md"), md);
}

}  // namespace
