// The registry's index of entries by pid: one open-addressing table, so
// that finding a caller's entry costs the same however many processes are
// registered. Each slot also carries the entry's watch descriptor for the
// liveness test (-1: not watched). The registry keeps it in step with its
// list; nothing else writes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ProcessEntry;

struct PidSlot {
  ProcessEntry* entry;  // null: a free slot
  int32_t pid;
  int watch_fd;
};

// The slot of pid, or null when pid is not indexed.
PidSlot* pid_index_find(int32_t pid);
// Indexes entry under its pid (not indexed yet); false when memory runs out.
bool pid_index_insert(ProcessEntry* entry);
// Removes pid from the index, if it is there.
void pid_index_erase(int32_t pid);
// Entries indexed; the tests hold it to the pids they put in.
size_t pid_index_size();
