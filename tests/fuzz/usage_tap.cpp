// The usage tap over a reply in pieces. The first byte sets the kind of reply and the size
// of the pieces; the rest is the reply. However the reply is cut, the tap forwards and
// counts the same; unless it filters, it forwards every byte unchanged.
#include <engine_core/usage/usage.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace usage = engine_core::usage;

struct Run {
  std::string out;
  std::optional<usage::Counts> counts;
  std::optional<nlohmann::json> settlement;
};

Run run(std::uint8_t mode, std::string_view reply, std::size_t piece) {
  usage::Tap tap(mode & 1 ? "text/event-stream; charset=utf-8" : "application/json", mode & 2 ? 502 : 200,
                 mode & 4, 17);
  tap.hosted = mode & 8;
  Run r;
  for (std::size_t at = 0; at < reply.size(); at += piece) r.out += tap.feed(reply.substr(at, piece));
  r.out += tap.finish();
  r.counts = tap.counts();
  r.settlement = tap.settlement();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0] & 15;
  std::size_t piece = 1 + (data[0] >> 4);
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = run(mode, reply, reply.size() + 1);
  auto cut = run(mode, reply, piece);
  if (cut.out != whole.out || cut.counts != whole.counts || cut.settlement != whole.settlement) std::abort();
  bool filters = (mode & 1) && !(mode & 2) && (mode & 12);
  if (!filters && whole.out != reply) std::abort();
  return 0;
}
