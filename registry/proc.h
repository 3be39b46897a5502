// The registry of client processes and the user names each holds: a list
// of ProcessEntry from proc_head to proc_tail in order of first
// registration, each owning its HeldName list. Single-threaded; the
// registry owns and frees every entry and name.
#pragma once

#include <cstdint>

#include "base/paths.h"
#include "vimu/result.h"

struct ProcessEntry;

struct HeldName {
  HeldName* prev;
  HeldName* next;
  ProcessEntry* owner;
  char* name;  // malloc'ed copy
};

struct ProcessEntry {
  HeldName* first;
  HeldName* last;
  ProcessEntry* prev;
  ProcessEntry* next;
  int32_t pid;
};

extern ProcessEntry* proc_head;
extern ProcessEntry* proc_tail;

inline constexpr int WAIT_SOCKET_BUFFER = 64;  // what callers of wait_socket_name pass
// proc_load reads at most this many pids, so a damaged file cannot make the
// start slow or large: registering is a linear search per pid, and 65536
// pids already take seconds.
inline constexpr int PROC_LIST_MAX_PIDS = 4096;

// The entry of pid, appended when absent and create is set; status
// (optional): MNG_OK, MNG_ERR_NOENTRY or MNG_ERR_NOMEM.
ProcessEntry* proc_find(int32_t pid, int create, ResultCode* status);
// The held name of entry, appended when absent and create is set; status:
// MNG_OK, MNG_ERR_PARAM (no entry), MNG_ERR_NOENTRY or MNG_ERR_NOMEM.
HeldName* proc_find_name(ProcessEntry* entry, int create, ResultCode* status, const char* name);
// A number that changes whenever an entry joins or leaves the registry.
uint64_t proc_list_version();
// True when any registered process holds name (the whole name, compared
// byte for byte).
bool proc_name_held(const char* name);
// Registers pid if needed and holds name for it.
ResultCode proc_add_name(int32_t pid, const char* name);
// Releases name held by pid; MNG_ERR_NOENTRY when pid or name is not registered.
ResultCode proc_remove_name(int32_t pid, const char* name);
// Unlinks and frees one held name; MNG_OK.
ResultCode held_name_free(HeldName* held);
// Frees entry with its names and removes its wake-up socket file; MNG_OK.
ResultCode proc_free(ProcessEntry* entry);
// Frees every entry; releases (release_slots) or clears the slot table; MNG_OK.
ResultCode proc_free_all(int release_slots);
// Drops dead processes (all but pid) or, with wake, wakes the live ones and
// drops those that do not answer; then saves the pid list file.
ResultCode proc_sweep(int32_t pid, int wake);
// The sweep that follows one made moments before in the same request: drops
// dead processes (all but pid) and saves the pid list file only when the
// registry changed since the last save, leaving the check for changes made
// to the file by others to the next request's sweep.
ResultCode proc_sweep_again(int32_t pid);
// Empties the registry and fills it from the pid list file, at most
// PROC_LIST_MAX_PIDS words; MNG_OK, also when there is no file, and
// MNG_ERR_FILE, the registry left empty, when something other than a
// regular file lies at its path.
ResultCode proc_load();
// As proc_save, but without looking at the file when the registry is as the
// last save wrote it.
ResultCode proc_save_if_changed();
// As proc_save, for a sweep right after its wait on the liveness set: no
// lookup of the file while the watch on it has seen nothing since it was
// last found as saved.
ResultCode proc_save_swept();
// Writes the pid list file: MNG_OK, MNG_ERR_DIR (not created or not
// written whole) or MNG_ERR_NOMEM (file untouched).
ResultCode proc_save();
// Writes the wake-up socket path of pid into buffer: its length (45),
// MNG_ERR_PARAM (no buffer) or MNG_ERR_RANGE (size 46 or less).
int wait_socket_name(char* buffer, int size, int32_t pid);
