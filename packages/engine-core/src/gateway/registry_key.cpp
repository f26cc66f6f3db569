// The only file that sees the registry key's build setting, so changing it rebuilds just this.
#include <engine_core/gateway/registry.hpp>

#include <mutex>

#ifndef ZORVELLE_REGISTRY_KEY
#define ZORVELLE_REGISTRY_KEY ""
#endif

namespace engine_core::gateway {

namespace {
std::mutex override_mu;
std::optional<std::string> key_override;
}  // namespace

std::string builtin_registry_key_text() {
  std::lock_guard g(override_mu);
  if (key_override) return *key_override;
  return ZORVELLE_REGISTRY_KEY;
}

void set_registry_key_override(std::optional<std::string> key_text) {
  std::lock_guard g(override_mu);
  key_override = std::move(key_text);
}

}  // namespace engine_core::gateway
