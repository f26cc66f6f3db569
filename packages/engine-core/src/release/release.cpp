/*
 * Builds the HTTP client for release checks, labelled "Release check", with the module's connect
 * timeout; any build failure comes back in the Result.
 */
#include <engine_core/net.hpp>
#include <engine_core/release.hpp>

namespace engine_core::release {

http::Result<http::Client> http() {
  return net::client_builder("Release check").connect_timeout(connect_timeout).build();
}

}  // namespace engine_core::release
