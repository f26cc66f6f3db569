/*
 * Passes the command line to entry::program and returns its result as the exit status.
 */
#include "host/entry.hpp"

int main(int argc, char** argv) { return zorvelle_engine::entry::program(argc, argv); }
