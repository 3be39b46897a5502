// Which registered processes have ended, without one system call per
// registered process on every request: each entry's process is watched
// through a pidfd in one epoll set, and a sweep asks the set which of them
// have ended. Only those, and the few that cannot be watched, are tested
// with kill(pid, 0), so every entry is judged exactly as a test of each
// would judge it: a zombie or a reused pid still counts as alive.
//
// Watches never take the last WATCH_RESERVE descriptors below the limit,
// so that live clients cannot starve the requests of the descriptors they
// open; a process beyond that is tested with kill at every sweep. A thread
// id is watched as a thread where the kernel allows it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ProcessEntry;

// Descriptors below the limit on open files that watches leave free.
inline constexpr int WATCH_RESERVE = 64;

// True while pid names a process that signal 0 reaches; any failure counts
// as gone, since a pid that cannot be signalled cannot be served either.
bool process_alive(int32_t pid);
// Frees (proc_free) every registered entry other than the one of keep_pid
// whose process no longer exists.
void liveness_drop_ended(int32_t keep_pid);
// Called when an entry joins the registry.
void liveness_added(ProcessEntry* entry);
// Called before an entry leaves the registry: its watch is closed.
void liveness_forget(ProcessEntry* entry);

// Adds fd, which the caller keeps open for good, to the set a sweep waits
// on, for events: the sweep whose wait finds them calls fired. False when it
// cannot join (no set, or fd would take from the reserve).
bool liveness_add_signal(int fd, uint32_t events, void (*fired)());

struct LivenessCounts {
  size_t watched;    // entries watched through a descriptor
  size_t unwatched;  // entries tested with kill at every sweep
};
// How the entries are watched, as of the last sweep.
LivenessCounts liveness_counts();
