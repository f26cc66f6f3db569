#pragma once
// Descendants that outlive their parents. The engine is the reaper of its children's trees:
// a process whose parent ends comes back to it, and whatever the engine did not start itself
// is ended as it arrives and at the engine's stop, so nothing it started outlives it.
#include <chrono>

#include <sys/types.h>

namespace io {

// Orphans of the engine's descendants come to the engine (not to init), and from then on
// they are ended as they come. False when the system refuses.
bool become_subreaper();

// waitpid for a child the engine started, which then no longer counts as started. Its own
// children have come to the engine when it ended: they are ended on the blocking pool.
pid_t reap_child(pid_t pid, int* status, int options);

// Ends every child of the engine that it did not start (with the group it leads, if any);
// each is reaped in the background. Gives how many there were.
int end_orphans();

// At the stop: ends orphans until none is left, waiting for each to end, since an ended
// orphan's own children come back in turn; gives up after `limit`.
void end_orphans_within(std::chrono::milliseconds limit);

// True when `pid` (a child of ours, not yet reaped) has exited within `limit`.
bool exited_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace io
