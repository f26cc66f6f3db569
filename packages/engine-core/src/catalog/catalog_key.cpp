// The only file that sees the key's build setting, so changing the key rebuilds just this.
#include <engine_core/catalog/catalog.hpp>

#include <mutex>

#ifndef ZORVELLE_CATALOG_KEY
#define ZORVELLE_CATALOG_KEY ""
#endif

namespace engine_core::catalog {

namespace {
std::mutex override_mu;
std::optional<std::string> key_override;
}  // namespace

std::string builtin_key_text() {
  std::lock_guard g(override_mu);
  if (key_override) return *key_override;
  return ZORVELLE_CATALOG_KEY;
}

void set_key_override(std::optional<std::string> key_text) {
  std::lock_guard g(override_mu);
  key_override = std::move(key_text);
}

}  // namespace engine_core::catalog
