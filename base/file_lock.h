// Whole-file POSIX record locks (fcntl F_SETLK), the daemon's guard against
// a second start, and the question who holds one.
#pragma once

#include <sys/types.h>

// Takes a write lock on the whole file open at fd, without waiting; true
// when granted.
bool file_lock(int fd);
// Releases the lock on the file open at fd.
void file_unlock(int fd);
// The pid of the process holding a write lock on the file at path, or -1
// when none does or the file cannot be opened. Async-signal-safe.
pid_t file_lock_holder(const char* path);
