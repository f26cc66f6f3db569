#pragma once
// Name lookups and dials that tests redirect, so code that must only reach public
// addresses can be exercised against fakes on loopback. Compiled in only in test builds;
// otherwise both functions answer nothing.
//
// ZORVELLE_TEST_HOSTS="name=ip,ip;other=ip>ip": what a name resolves to. With ">", the
//   first lookup gets the list before it and every later lookup the list after it. An
//   empty list is a name that does not exist.
// ZORVELLE_TEST_DIAL="ip:port=127.0.0.1:port;[v6]:port=...": the loopback address dialled
//   in place of an address. Targets that are not loopback addresses are ignored.
#include <http/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::test_seams {

inline constexpr const char* hosts_variable = "ZORVELLE_TEST_HOSTS";
inline constexpr const char* dial_variable = "ZORVELLE_TEST_DIAL";

// Nothing when the name is not listed (or seams are compiled out).
std::optional<Result<std::vector<std::string>>> lookup(std::string_view host);

// Nothing when the address is not listed (or seams are compiled out).
std::optional<std::pair<std::string, std::uint16_t>> dial(std::string_view ip, std::uint16_t port);

}  // namespace http::test_seams
