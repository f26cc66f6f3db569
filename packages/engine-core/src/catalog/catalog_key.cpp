// The only file that sees the key's build setting, so changing the key rebuilds just this.
#include <engine_core/catalog/catalog.hpp>

#include <cstdlib>

#ifndef ZORVELLE_CATALOG_KEY
#define ZORVELLE_CATALOG_KEY ""
#endif

namespace engine_core::catalog {

std::string_view builtin_key_text() {
#ifdef ZORVELLE_TEST_SEAMS
  // Test builds: end-to-end tests start the engine with a throwaway key, or none (empty).
  const char* override_key = std::getenv("ZORVELLE_TEST_CATALOG_KEY");
  if (override_key) return override_key;
#endif
  return ZORVELLE_CATALOG_KEY;
}

}  // namespace engine_core::catalog
