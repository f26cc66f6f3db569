#pragma once
// A small blocking HTTP/1.1 client over a raw socket, so tests can send exactly the bytes
// they mean (odd headers, pipelining, half a body) and read streamed answers piece by piece.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  bool has(std::string_view name) const { return header(name).has_value(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1" with the headers as given and, for a body, its content-length.
std::string request_text(std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body = {});

class HttpConn {
 public:
  explicit HttpConn(unsigned short port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Writes all of it; false when the peer stopped taking bytes.
  bool send(std::string_view raw);
  // One whole answer; `head` for an answer to HEAD (no body follows).
  HttpResponse read_response(bool head = false);
  // The status line and headers only; the body is then read with read_until.
  HttpResponse read_head();
  // Decoded body bytes up to and including `marker` (waits for them).
  std::string read_until(std::string_view marker);
  // The rest of the current body, up to its end.
  std::string read_rest();
  // True when the peer closes the connection within the limit (pending body bytes are skipped).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();

  // How long to wait for the server's next bytes. Generous: a sanitized engine beside other
  // tests takes well over ten seconds for the 20 MB bodies some tests send.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

 private:
  void fill();    // reads more raw bytes or throws
  bool decode();  // moves complete body bytes from raw_ to body_; true at the body's end
  int fd_ = -1;
  std::string raw_;
  std::string body_;
  bool chunked_ = false;
  std::optional<std::size_t> left_;  // bytes left of a content-length body or of the current chunk
  bool eof_ = false;
  bool body_done_ = false;
};

// One request on a fresh connection.
HttpResponse http_call(unsigned short port, std::string_view method, std::string_view target,
                       const HeaderList& headers, std::string_view body = {});

}  // namespace test_support
