/*
 * Passes the arguments after the program name to dispatch_args and returns its exit code.
 */
#include "entry.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zorvelle_engine::entry::dispatch_args(args);
}
