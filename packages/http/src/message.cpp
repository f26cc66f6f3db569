/*
 * Headers keeps an ordered list of name/value pairs whose names compare without regard to letter
 * case. The Response builders fill the status, a content-type and either an in-memory body or a
 * BodyStream. WholeBody wraps a string as a stream that yields it in one piece.
 */
#include <http/message.hpp>
#include "ascii.hpp"

#include <algorithm>

namespace http {

namespace {
using detail::iequals;
}  // namespace

// When add has stored a name several times, the first entry wins.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Removes every entry of that name in any case and appends the new one at the end, so the header
// moves to last place.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

namespace {

class WholeBody final : public BodyStream {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  // The first call yields the body. Every later call yields nullopt because body_ was reset.
  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto out = std::move(body_);
    body_.reset();
    co_return out;
  }
  bool ready() const override { return true; }

 private:
  std::optional<std::string> body_;
};

}  // namespace

std::shared_ptr<BodyStream> whole_body(std::string body) {
  return std::make_shared<WholeBody>(std::move(body));
}

// No content-type is set here; callers add one if needed.
Response Response::streamed(unsigned status, std::shared_ptr<BodyStream> stream, std::uint64_t length) {
  Response r;
  r.status = status;
  r.stream = std::move(stream);
  r.length = length;
  return r;
}

}  // namespace http
