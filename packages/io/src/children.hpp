#pragma once
// The children the engine started: an orphan is a child that is not among them.
#include <mutex>
#include <set>

#include <sys/types.h>

namespace io::detail {

struct Started {
  std::mutex mu;  // held across a spawn, so a new child is never taken for an orphan
  std::set<pid_t> pids;
};
Started& started();

}  // namespace io::detail
