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
// when none does or the file cannot be opened (errno NOT_REGULAR_FILE for
// anything but a regular file, which no daemon locks). Async-signal-safe.
pid_t file_lock_holder(const char* path);
// Takes a shared lock (flock) on the directory open at fd, without
// waiting; true when granted. A directory cannot be opened for writing, and
// a record lock would go with any other descriptor of it that the process
// closes, so this is the lock a directory keeps.
bool dir_lock(int fd);
// The pid of a process running as root, other than the caller, that holds
// a lock on the directory at path and has it open, or -1. Anyone who may
// read the directory may lock it too, so a holder of another identity is
// no one's daemon and is ignored.
pid_t dir_lock_root_holder(const char* path);
