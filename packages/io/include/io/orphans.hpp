#pragma once
// Descendants that outlive their parents. The engine is the reaper of its children's trees:
// a process whose parent ends comes back to it. What descends from a child the engine owns
// is ended as it arrives and at the engine's stop, so nothing it owns outlives it; what
// descends from a launch left to run on its own (SpawnOptions::on_its_own) keeps running
// and is only reaped when it exits.
#include <chrono>
#include <string_view>

#include <sys/types.h>

namespace io {

// Orphans of the engine's descendants come to the engine (not to init), and from then on
// they are handled as they come. False when the system refuses.
bool become_subreaper();

// waitpid for a child the engine started, which then no longer counts as started. Its own
// children have come to the engine when it ended: they are seen to on the blocking pool.
pid_t reap_child(pid_t pid, int* status, int options);

// Looks at the children of the engine it did not start and has not seen yet: the engine's
// own are ended (with the group each leads, if any), the others left running; each is
// reaped in the background once it exits. Gives how many were ended.
int end_orphans();

// At the stop: ends the engine's own orphans until none is left, waiting for each to end,
// since an ended orphan's own children come back in turn; gives up after `limit`.
void end_orphans_within(std::chrono::milliseconds limit);

// Names the data folder whose engine this is, in the mark its children carry; before the
// first child is started.
void set_owner_scope(std::string_view data_folder);

// Ends what an earlier engine of the same data folder left running (one that was killed
// and could not end its children's trees); gives how many were ended. Another engine of
// the folder that still runs keeps its own.
int end_leftovers();

// True when `pid` (a child of ours, not yet reaped) has exited within `limit`.
bool exited_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace io
