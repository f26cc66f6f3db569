// A fetched page as the engine reads it: decoded from any bytes, then turned from HTML into
// text. Decoding always gives well-formed UTF-8 (the bytes themselves when they were); the
// conversion keeps it well-formed and never makes more text than it was given.
#include <engine_core/common/text.hpp>
#include <engine_core/web_fetch/html_text.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace text = engine_core::text;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto page = text::lossy_utf8_by_subpart(bytes);
  if (!text::valid_utf8(page)) std::abort();
  if (text::valid_utf8(bytes) && page != bytes) std::abort();
  const auto out = engine_core::web_fetch::html_to_text(page);
  if (!text::valid_utf8(out.text) || out.text.size() > page.size()) std::abort();
  if (out.title && (out.title->empty() || !text::valid_utf8(*out.title) || out.title->size() > page.size()))
    std::abort();
  return 0;
}
