#pragma once
// Set while the data folders move to another location: nothing may start from them then.
#include <atomic>
#include <string_view>

namespace engine_core::storage {

// Set only by an exchange (whoever sees false owns the move), cleared by a store.
inline std::atomic<bool> MOVING{false};

inline constexpr std::string_view kMovingMessage =
    "Zorvelle is moving its files to the new folder. Try again when it is done.";

}  // namespace engine_core::storage
