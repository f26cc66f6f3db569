// The Messages stream translator over an upstream stream in pieces, and the whole-answer
// and error translations. The first byte sets the size of the pieces; the rest is the
// stream. However the stream is cut, the translation is the same.
#include <engine_core/anthropic/anthropic.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace anthropic = engine_core::anthropic;

std::string translate(std::string_view stream, std::size_t piece, bool restore) {
  anthropic::StreamTranslator t("m");
  t.restore_tool_stop = restore;
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += piece) out += t.feed(stream.substr(at, piece));
  out += t.finish();
  (void)t.summary(true);
  return out;
}

// Chunks carry the second they were made in; two translators may straddle one.
std::string without_created(std::string s) {
  static constexpr std::string_view key = "\"created\":";
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + key.size())) {
    auto end = at + key.size();
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    s.erase(at + key.size(), end - at - key.size());
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + (data[0] & 31);
  bool restore = data[0] & 32;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (without_created(translate(stream, piece, restore)) !=
      without_created(translate(stream, stream.size() + 1, restore)))
    std::abort();

  auto value = nlohmann::json::parse(stream, nullptr, false);
  if (!value.is_discarded()) {
    (void)anthropic::to_completion(value, "m", restore)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)anthropic::to_request(value, "m", std::nullopt);
  }
  (void)anthropic::to_error(400, stream);
  return 0;
}
