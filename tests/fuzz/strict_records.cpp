// The strict readers of the model-choice records and request bodies. The first byte picks
// the reader; the rest is the JSON text. A record that reads writes out to text that reads
// back to the same record.
#include <engine_core/model_choice/records.hpp>
#include <engine_core/model_choice/state.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace am = engine_core::active_model;

template <class T>
void read_only(std::string_view text) {
  (void)am::read_record<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto saved = am::read_saved(text)) {
        auto again = am::read_saved(am::write_saved(*saved));
        if (!again || !(*again == *saved)) std::abort();
      }
      break;
    case 1:
      if (auto info = am::read_model_info(text)) {
        auto again = am::read_model_info(am::write_model_info(*info));
        if (!again || !(*again == *info)) std::abort();
      }
      break;
    case 2:
      read_only<am::Choice>(text);
      break;
    case 3:
      read_only<am::AppChoice>(text);
      break;
    case 4:
      read_only<am::CustomEndpoint>(text);
      break;
    case 5:
      read_only<am::ExpertSettings>(text);
      break;
    case 6:
      (void)am::strict::read<am::ExpertPatch>(text);
      break;
    default:
      if (auto node = am::strict::parse(text)) (void)am::strict::describe(*node);
      break;
  }
  return 0;
}
