// zorvelle-engine-test: the engine users run, plus the seams tests set through the
// environment (see seams_from_environment.hpp).
#include "host/entry.hpp"
#include "seams_from_environment.hpp"

int main(int argc, char** argv) {
  test_support::install_test_seams_from_environment();
  return zorvelle_engine::entry::program(argc, argv);
}
