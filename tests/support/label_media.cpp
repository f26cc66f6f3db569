// Labels the file on standard input as the studio labels its results and writes it to
// standard output, for the outside readers of the interoperability suite.
// Usage: label_media <AI system> [composite]
#include <engine_core/studio/ai_label.hpp>

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: label_media <AI system> [composite]\n";
    return 2;
  }
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto out = engine_core::ai_label::label(in, argv[1], argc > 2 && std::string(argv[2]) == "composite");
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  return std::cout.good() ? 0 : 1;
}
