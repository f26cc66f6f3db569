#pragma once
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace io::detail {

// A descriptor that names the process `pid` for as long as it is open, even once a new process
// takes the number; -1 when it is gone (or the kernel is older than 5.3).
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace io::detail
