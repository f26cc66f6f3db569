#pragma once
// Name lookups and dials that only the test executable redirects, so code that must reach
// public addresses alone can be exercised against fakes on loopback. Nothing is installed
// in the engine users run: both answer nothing and the real resolver and address are used.
#include <http/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::test_seams {

// What a name resolves to instead (an error for a name that does not exist); nothing
// leaves the name to the real resolver.
using Lookup = std::function<std::optional<Result<std::vector<std::string>>>(std::string_view host)>;
// The loopback address and port dialled in place of an address; nothing dials the address.
using Dial = std::function<std::optional<std::pair<std::string, std::uint16_t>>(std::string_view ip,
                                                                                std::uint16_t port)>;

// Installs (or, with an empty function, removes) the hook for this process.
void set_lookup(Lookup lookup);
void set_dial(Dial dial);

std::optional<Result<std::vector<std::string>>> lookup(std::string_view host);
// A target that is not a loopback address is ignored.
std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view ip, std::uint16_t port);

}  // namespace http::test_seams
