#include "host/entry.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>

int main(int argc, char** argv) {
  // Everything the engine and its children create under the data folder is the user's
  // alone (account, settings, usage, logs, models), whatever the caller's mask.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return zorvelle_engine::entry::dispatch_args(args);
  } catch (const std::exception& e) {
    // Start-up failures (the entropy source, the runtime) end the process with the cause.
    std::cerr << "zorvelle-engine: " << e.what() << "\n";
    return 1;
  }
}
