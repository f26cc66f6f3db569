#pragma once
// Studio picture records for the library benchmarks: `folders` date folders of `per_folder`
// records each (a JSON record with a long prompt and a tiny PNG), under <root>/images.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline void write_bytes(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void lay_out_pictures(const std::filesystem::path& root, int folders, int per_folder) {
  for (int f = 0; f < folders; ++f) {
    auto folder = root / "images" / fmt::format("2025-{:02}-{:02}", 1 + f / 28, 1 + f % 28);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < per_folder; ++i) {
      auto stem = folder / fmt::format("img-{:06}", f * per_folder + i);
      write_bytes(
          std::filesystem::path(stem) += ".json",
          fmt::format(
              R"({{"id":"img-{:06}","app":"studio","message":"","prompt":"A watercolour fox in a snowy )"
              R"(birch forest at dawn, soft light, number {}","width":1024,"height":1024,)"
              R"("model":"studio-image-2","createdAt":"2025-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z"}})",
              f * per_folder + i, i, 1 + f / 28, 1 + f % 28, i / 60 % 24, i % 60, i % 60, i));
      write_bytes(std::filesystem::path(stem) += ".png", "png");
    }
  }
}

}  // namespace bench
