#pragma once
// Hand-made Messages API event streams, read from tests/support/anthropic_transcripts.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string anthropic_transcript(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing transcript " + name);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace test_support
