// File operations that are safe in a directory owned by someone else: no
// open follows a planted link or blocks on a FIFO, only regular files are
// read, and files are replaced by a synced temporary file renamed over the
// old name, so neither a planted link nor a crash can make the daemon
// write, truncate or chown anything but a file of its own making.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

// Closes a directory stream when its owner goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;
// True for the entries "." and ".." that every listing holds.
bool is_dot_entry(const char* name);

// Opens a regular file read-only without blocking; the final component is
// not followed unless follow_link. A descriptor, or -1.
int open_regular_read(const char* path, bool follow_link);
// Same, relative to the directory descriptor dirfd.
int open_regular_read_at(int dirfd, const char* name, bool follow_link);
// Opens the directory part of path (everything up to its last "/") and
// points *name at the last component. A descriptor, or -1 (also for a path
// ending in "/").
int open_parent_dir(const char* path, const char** name);
// Writes all size bytes, retrying interrupted and short writes.
bool write_all(int fd, const void* data, size_t size);
// Reads up to size bytes, retrying interrupted reads; bytes read or -1.
ssize_t read_full(int fd, void* data, size_t size);
// Writes size bytes at offset, retrying interrupted and short writes; the
// bytes written, fewer on an error.
size_t pwrite_full(int fd, const void* data, size_t size, off_t offset);

// How much of a replacement reaches the disk before commit returns: the
// file and its new name; the file only (the caller syncs the directory once
// for many files); nothing (a private work file that is synced once done).
enum class Durability { synced, file_only, none };

// A new file in dirfd that replaces name only when committed. Until then
// it lives under a temporary name, removed again if never committed.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the temporary file with mode (as given, not masked); false on failure.
  bool open(int dirfd, const char* name, mode_t mode);
  int fd() const { return fd_; }
  // Syncs the file, renames it over name and syncs the directory, as far as
  // durability asks.
  bool commit(Durability durability = Durability::synced);
  // Removes the temporary file.
  void abandon();

 private:
  int dirfd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string temp_name_;
};
