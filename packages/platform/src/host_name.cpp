/*
 * Returns this machine's host name from gethostname, or an empty string if that call fails.
 */
#include <platform/host_name.hpp>

#include <climits>
#include <cstring>
#include <unistd.h>

namespace platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace platform
