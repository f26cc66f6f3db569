/*
 * Holds one process-wide Overrides behind a mutex: set replaces it whole and get returns a copy.
 */
#include "host/test_seams.hpp"

#include <mutex>

namespace zorvelle_engine::test_seams {

namespace {
std::mutex mu;
Overrides current;
}  // namespace

void set(Overrides overrides) {
  std::lock_guard g(mu);
  current = std::move(overrides);
}

Overrides get() {
  std::lock_guard g(mu);
  return current;
}

}  // namespace zorvelle_engine::test_seams
