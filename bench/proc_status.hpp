#pragma once
// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when it is not there.
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_proc {

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

}  // namespace bench_proc
