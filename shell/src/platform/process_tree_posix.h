#pragma once
// The Linux process layer's end of a whole tree, built from /proc (process_tree_posix.cpp), as
// process_posix.cpp uses it.
//
// Every child of spawn() gets an environment entry, its tree marker, that its descendants
// inherit, so they can be found at kill time even after they have started their own session or
// been re-parented to init by a double fork, when the parent links no longer lead to them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// The marker entry ("NAME=value") of this shell run's child number `tree`.
std::string tree_marker(std::intptr_t tree);

// Stops, then kills, every process that carries the marker of child number `tree` (or, with
// whole_run, the marker of any child of this shell run), every process descended from one of
// those, and `root` with its descendants when root > 0; this process never. Waits until the
// killed ones are gone (dead, or zombies of another parent), but not past the deadline; `root`,
// whose parent this process is, is not waited for: the caller reaps it. Never throws.
void end_marked_processes(pid_t root, std::intptr_t tree, bool whole_run,
                          std::chrono::steady_clock::time_point deadline);

// Sends SIGKILL, unless a test asks for the signal to be lost.
void kill_by_force(pid_t pid);

// How long a tree kill waits, in all, for what it killed to be gone.
std::chrono::milliseconds kill_wait_bound();

}  // namespace platform
