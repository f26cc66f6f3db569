/*
 * A blocking HTTP/1.1 client over a raw socket. fill appends socket bytes to raw_. read_head
 * parses a head out of raw_ and sets the framing state: chunked_, and left_ from content-length.
 * decode then moves complete body bytes from raw_ into body_. read_response, read_until and
 * read_rest loop over decode and fill, so read_head must come first for the latter two. Bytes past
 * one response stay in raw_ for the next.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

// ASCII only. Header names are compared after this on both sides.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

}  // namespace

// The first header with the name wins. Stored names are already lower case from read_head.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto want = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

std::string request_text(std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // Other headers are written verbatim, so a caller may still add its own framing headers.
  if (!body.empty()) out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

HttpConn::HttpConn(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  // Disables batching so partial writes, such as half a body, reach the server at once.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConn::~HttpConn() { close(); }

void HttpConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConn::send(std::string_view raw) {
  while (!raw.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    auto n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpConn::fill() {
  if (eof_) throw std::runtime_error("connection closed by the server");
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) throw std::runtime_error("timed out waiting for the server");
  char buf[65536];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero bytes or an error mark the end. The next fill then throws.
  if (n <= 0) {
    eof_ = true;
    return;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
}

HttpResponse HttpConn::read_head() {
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    fill();
    if (eof_ && raw_.find("\r\n\r\n") == std::string::npos)
      throw std::runtime_error("connection closed before an answer");
  }
  HttpResponse res;
  auto head = raw_.substr(0, end);
  // Anything after the blank line stays in raw_ as the start of the body or of the next response.
  raw_.erase(0, end + 4);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  // Three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  res.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    auto line = head.substr(pos, nl - pos);
    auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(lower(line.substr(0, colon)), value);
    pos = nl + 2;
  }
  body_.clear();
  body_done_ = false;
  chunked_ = lower(res.header("transfer-encoding").value_or("")) == "chunked";
  left_.reset();
  if (!chunked_) {
    // A length is used only when not chunked. With neither header, left_ stays empty and the body
    // runs to EOF.
    if (auto cl = res.header("content-length")) left_ = std::stoull(*cl);
  }
  return res;
}

// For chunked bodies, left_ holds what remains of the current chunk. Trace
// "5\r\nhello\r\n0\r\n\r\n": size 5 sets left_ to 5, "hello" is taken, its CRLF is dropped, size 0
// is read, and the blank line ending any trailers completes the body. A false return means more
// bytes are needed, and decode resumes from the same state.
bool HttpConn::decode() {
  if (body_done_) return true;
  if (!chunked_) {
    if (!left_) {  // body runs to the end of the connection
      body_ += raw_;
      raw_.clear();
      // A body read to EOF is complete only once the peer closed.
      return body_done_ = eof_;
    }
    auto take = std::min(*left_, raw_.size());
    body_.append(raw_, 0, take);
    raw_.erase(0, take);
    *left_ -= take;
    return body_done_ = *left_ == 0;
  }
  for (;;) {
    if (left_ && *left_ > 0) {
      auto take = std::min(*left_, raw_.size());
      body_.append(raw_, 0, take);
      raw_.erase(0, take);
      *left_ -= take;
      if (*left_ > 0) return false;
    }
    if (left_) {  // a chunk's data ends with CRLF
      if (raw_.size() < 2) return false;
      raw_.erase(0, 2);
      left_.reset();
    }
    auto nl = raw_.find("\r\n");
    if (nl == std::string::npos) return false;
    // Parsing stops at the first non-hex character, so chunk extensions after ';' are ignored.
    auto size = std::stoull(raw_.substr(0, nl), nullptr, 16);
    if (size == 0) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      raw_.erase(0, end + 4);
      return body_done_ = true;
    }
    raw_.erase(0, nl + 2);
    left_ = size;
  }
}

HttpResponse HttpConn::read_response(bool head) {
  auto res = read_head();
  // These answers carry no body whatever the headers say.
  if (head || res.status == 204 || res.status == 304) return res;
  while (!decode()) {
    fill();
    if (eof_ && !decode()) {
      if (!chunked_ && !left_) break;
      throw std::runtime_error("connection closed mid-body");
    }
  }
  res.body = std::move(body_);
  body_.clear();
  return res;
}

// Returns through the marker and keeps the rest for the next call. With body "a\nb\n" and marker
// "\n", this returns "a\n" and keeps "b\n".
std::string HttpConn::read_until(std::string_view marker) {
  for (;;) {
    decode();
    if (auto at = body_.find(marker); at != std::string::npos) {
      auto out = body_.substr(0, at + marker.size());
      body_.erase(0, at + marker.size());
      return out;
    }
    if (body_done_) throw std::runtime_error("body ended before the marker");
    fill();
  }
}

std::string HttpConn::read_rest() {
  while (!decode()) {
    fill();
    // Unlike read_response, an early EOF returns what arrived instead of throwing.
    if (eof_ && !decode()) break;
  }
  return std::exchange(body_, std::string());
}

// The limit applies to each wait for bytes, not in total, so a peer that keeps sending extends the
// wait. A timeout surfaces as an exception from fill and returns false. The saved timeout is
// restored on both paths.
bool HttpConn::closed_by_peer(std::chrono::milliseconds limit) {
  auto saved = timeout;
  timeout = limit;
  try {
    while (!eof_) {
      fill();
      raw_.clear();
    }
  } catch (...) {
    timeout = saved;
    return eof_;
  }
  timeout = saved;
  return true;
}

HttpResponse http_call(unsigned short port, std::string_view method, std::string_view target,
                       const HeaderList& headers, std::string_view body) {
  // Built before connecting: the server times a new connection's head from its start, and
  // copying a large body under a sanitizer and a busy machine can take longer than that.
  const std::string text = request_text(method, target, headers, body);
  HttpConn c(port);
  c.send(text);
  return c.read_response(method == "HEAD");
}

}  // namespace test_support
