#pragma once
#include <string>

namespace platform {

// This computer's name as the kernel reports it (gethostname), untrimmed; empty when it
// cannot be read.
std::string host_name();

}  // namespace platform
