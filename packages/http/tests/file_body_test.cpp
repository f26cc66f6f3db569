// Answers of declared length, and files served from disk piece by piece.
#include <http/file_body.hpp>
#include <http/router.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <in_process_server.hpp>
#include <pieces_stream.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;
using test_support::HttpConn;
using test_support::request_text;

// Builds deterministic bytes with values 0 to 250. The i/997 term shifts the sequence every 997
// bytes, so a piece sent at the wrong offset differs. For example, i = 1000 gives (31000 + 1) %
// 251 = 128.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 997) % 251);
  return s;
}

class FileBodyTest : public ::testing::Test {
 protected:
  // dir_ is declared before server_, so the directory exists before any handler can use it. The
  // destructor removes the directory and all its files.
  FileBodyTest() : server_(make_router()) {}
  ~FileBodyTest() override { fs::remove_all(dir_); }

  http::Handler make_router() {
    http::Router r;
    r.get("/file/{name}", [this](Request q) -> asio::awaitable<Response> {
      // The name comes from the path. A failure becomes 404 carrying the error text.
      auto res = http::file_response(dir_ / q.params["name"], "application/x-test");
      if (!res) co_return Response::text(404, res.error());
      co_return std::move(*res);
    });
    // Opened, read to its end, then a link put in its place: the opened file goes out, whole.
    r.get("/swapped", [this](Request) -> asio::awaitable<Response> {
      // The file is opened and its offset moved to the end before the path is replaced by a link.
      // The whole original content must still go out, read through this descriptor.
      int fd = ::open((dir_ / "kept").c_str(), O_RDONLY | O_CLOEXEC);
      ::lseek(fd, 0, SEEK_END);
      fs::remove(dir_ / "kept");
      fs::create_symlink(dir_ / "other", dir_ / "kept");
      auto res = http::file_response(fd);
      if (!res) co_return Response::text(404, res.error());
      co_return std::move(*res);
    });
    r.get("/shrunk", [this](Request) -> asio::awaitable<Response> {
      // The response is created first, which opens the file and fixes its length. Only then is the
      // file cut to one piece plus 10, so the declared length exceeds the data.
      auto res = http::file_response(dir_ / "shrinks");
      fs::resize_file(dir_ / "shrinks", http::kFilePiece + 10);
      co_return std::move(*res);
    });
    r.get("/overrun", [](Request) -> asio::awaitable<Response> {
      // Six bytes are offered against a declared 3. Only "abc" may go out, and the connection must
      // stay usable.
      co_return Response::streamed(
          200, std::make_shared<test_support::PiecesStream>(std::vector<std::string>{"ab", "cdef"}), 3);
    });
    r.get("/short", [](Request) -> asio::awaitable<Response> {
      // Two bytes against a declared 5. The server can only signal the shortfall by closing.
      co_return Response::streamed(
          200, std::make_shared<test_support::PiecesStream>(std::vector<std::string>{"ab"}), 5);
    });
    r.get("/a", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "a"); });
    return std::move(r).build();
  }

  fs::path dir_ = test_support::make_temp_dir();
  test_support::InProcessServer server_;
};

TEST_F(FileBodyTest, AFileGoesOutWholeWithItsLengthAndTheConnectionGoesOn) {
  HttpConn c(server_.port());
  // The sizes cover empty, small, exactly one piece, and three pieces plus 7 bytes. All run on one
  // connection, so each response must end exactly at its declared length.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, http::kFilePiece, 3 * http::kFilePiece + 7}) {
    SCOPED_TRACE(size);
    auto bytes = pattern(size);
    test_support::write_file(dir_ / "f", bytes);
    c.send(request_text("GET", "/file/f", {{"host", "x"}}));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-length"), std::to_string(size));
    EXPECT_FALSE(res.has("transfer-encoding"));
    EXPECT_EQ(res.header("content-type"), "application/x-test");
    EXPECT_TRUE(res.body == bytes);
  }
  // HEAD: the length, no body, and the same connection still serves.
  c.send(request_text("HEAD", "/file/f", {{"host", "x"}}));
  // read_response(true) reads a head-only answer, since HEAD carries Content-Length but no body.
  auto head = c.read_response(true);
  EXPECT_EQ(head.header("content-length"), std::to_string(3 * http::kFilePiece + 7));
  c.send(request_text("GET", "/a", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "a");
}

TEST_F(FileBodyTest, WhatIsNotARegularFileIsRefusedWithTheSystemsWords) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* words;
  } cases[] = {
      {"missing", "No such file or directory (os error 2)"},
      {"folder", "not a regular file"},
      {"fifo", "not a regular file"},  // opened without waiting for a writer
  };
  for (const auto& c : cases) {
    auto res = http::file_response(dir_ / c.name);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error(), c.words) << c.name;
  }
}

TEST_F(FileBodyTest, AnOpenFileGoesOutWhateverItsPathBecame) {
  test_support::write_file(dir_ / "kept", pattern(http::kFilePiece + 3));
  test_support::write_file(dir_ / "other", "not this one");
  HttpConn c(server_.port());
  c.send(request_text("GET", "/swapped", {{"host", "x"}}));
  auto res = c.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == pattern(http::kFilePiece + 3));
}

TEST_F(FileBodyTest, AFileThatShrinksWhileSentCutsTheConnection) {
  test_support::write_file(dir_ / "shrinks", pattern(3 * http::kFilePiece));
  HttpConn c(server_.port());
  c.send(request_text("GET", "/shrunk", {{"host", "x"}}));
  // The head already promised three pieces. The client must see the connection close, not a short
  // body taken as complete.
  auto head = c.read_head();
  EXPECT_EQ(head.header("content-length"), std::to_string(3 * http::kFilePiece));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(FileBodyTest, AStreamOfDeclaredLengthSendsExactlyThatMany) {
  HttpConn c(server_.port());
  c.send(request_text("GET", "/overrun", {{"host", "x"}}));
  auto res = c.read_response();
  EXPECT_EQ(res.header("content-length"), "3");
  EXPECT_EQ(res.body, "abc");
  c.send(request_text("GET", "/a", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "a");

  // Ending short of it: the client is told by the connection's end.
  HttpConn s(server_.port());
  s.send(request_text("GET", "/short", {{"host", "x"}}));
  EXPECT_EQ(s.read_head().header("content-length"), "5");
  EXPECT_TRUE(s.closed_by_peer());
}

}  // namespace
