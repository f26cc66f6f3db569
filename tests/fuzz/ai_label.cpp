// The AI-content labeller over any file. The first byte picks the composite term; the rest
// is the file. A file comes back unchanged or grown by its label, and a labelled file is
// never labelled twice.
#include <engine_core/studio/ai_label.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool composite = data[0] & 1;
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  auto out = engine_core::ai_label::label(file, "Model & <\"name\">", composite);
  if (out == file) return 0;
  if (out.size() <= file.size()) std::abort();
  if (engine_core::ai_label::label(out, "other", !composite) != out) std::abort();
  return 0;
}
