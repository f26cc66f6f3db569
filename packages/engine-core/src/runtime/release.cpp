/*
 * Builds the HTTP client used for release checks, labelled "Release check" and using the shared
 * connect timeout.
 */
#include <engine_core/common/net.hpp>
#include <engine_core/runtime/release.hpp>

namespace engine_core::release {

http::Result<http::Client> http() {
  return net::client_builder("Release check").connect_timeout(connect_timeout).build();
}

}  // namespace engine_core::release
