// The text rules of memory import over outside text: rule-file extraction, the line helpers,
// shortening, the instruction pattern and the strict readers of the preview and import
// bodies. The first byte picks the part; the rest is the text.
#include <engine_core/common/text.hpp>
#include <engine_core/memory/import.hpp>
#include <engine_core/memory/strict_read.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace import = engine_core::memory::import;
namespace strict = engine_core::active_model::strict;

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)strict::read<engine_core::memory::PreviewRequest>(text);
      break;
    case 1:
      (void)strict::read<engine_core::memory::ImportRequest>(text);
      break;
    default: {
      // The import only ever hands these well-formed UTF-8.
      if (!engine_core::text::valid_utf8(text)) return 0;
      for (const auto& piece :
           import::extract_rule_file({"cursor", ".cursor/rules/x.md", std::string(text)})) {
        auto shortened = import::shorten(piece.text);
        if (count_chars(shortened.text) > import::kMaxCandidateChars + 1) std::abort();
        (void)import::looks_like_instruction(shortened.text);
      }
      if (count_chars(import::heading_tag(text)) > 32) std::abort();
      (void)import::clean_line(text);
      break;
    }
  }
  return 0;
}
