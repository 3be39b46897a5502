// File access that is safe in a directory owned by someone else. No open
// blocks on a FIFO or reads anything but a regular file, and files are
// replaced by a synced temporary file renamed over the old name, so neither
// a planted entry nor a crash can make the caller write, truncate or chown
// anything but a file of its own making.
//
// The link-trust rule: a symbolic link in a path is followed only when the
// directory that holds it is owned by root or by this process's effective
// user and is writable by neither group nor others. Only such a directory
// cannot hold a link that someone else planted; a link anywhere else makes
// the open fail. Final components are never followed unless a caller asks
// for it (the installation's own files, where links are meant).
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

// True for the entries "." and ".." that every listing holds.
bool is_dot_entry(const char* name);

// What errno says after an open of something that is not a regular file.
inline constexpr int NOT_REGULAR_FILE = EINVAL;

// A regular file opened read-only without blocking; the final component is
// followed only when follow_link. Empty when it cannot be opened (errno
// from the open) or is no regular file (errno NOT_REGULAR_FILE).
UniqueFd open_regular_read(const char* path, bool follow_link);
// Same, relative to the directory descriptor dirfd.
UniqueFd open_regular_read_at(int dirfd, const char* name, bool follow_link);
// The regular file at path opened read-only without blocking, its
// directories reached under the link-trust rule and the file itself never
// through a link; empty (errno as open_regular_read) on failure.
UniqueFd open_regular_read_trusted(const char* path);
// The directory part of path (everything up to its last "/"), opened
// under the link-trust rule, with *name pointed at the last component.
// Empty, *name untouched, when it cannot be opened or path ends in "/".
UniqueFd open_parent_dir(const char* path, const char** name);
// The directory at path, opened under the link-trust rule; empty on failure.
UniqueFd open_dir_trusted(const char* path);
// Syncs the directory that holds path, so that an entry just made there
// (a new file) outlives a power cut; false when it cannot.
bool sync_parent_dir(const char* path);
// The regular file at path opened with flags (O_CLOEXEC added) without
// ever blocking on a FIFO or a device: opened non-blocking, its type
// checked, then made blocking again. Empty with errno from the open, or
// NOT_REGULAR_FILE for anything but a regular file.
UniqueFd open_regular(const char* path, int flags, mode_t mode = 0);
// Opens the regular file at path as open_regular does, without updating
// its access time where the caller may ask for that (its owner, or root),
// and as a plain open elsewhere; a descriptor or -1 (errno
// NOT_REGULAR_FILE for anything but a regular file).
int open_noatime(const char* path, int flags);

// How much of a replacement reaches the disk before commit returns: the
// file and its new name; the file only (the caller syncs the directory once
// for many files); nothing (a private work file that is synced once done).
enum class Durability { SYNCED, FILE_ONLY, NONE };

// A new file in dirfd that takes name only when committed. Until then it
// lives under a temporary name (TEMP_PREFIX and a random part), removed
// again if never committed.
class ReplacementFile {
 public:
  static constexpr const char TEMP_PREFIX[] = ".vimu-tmp.";

  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the temporary file with mode (as given, not masked by the umask,
  // but never set-user- or set-group-id); false on failure.
  bool open(int dirfd, const char* name, mode_t mode);
  int fd() const { return fd_.get(); }
  // Syncs the file, renames it over name and syncs the directory, as far as
  // durability asks; false, with the temporary file gone, on failure.
  bool commit(Durability durability = Durability::SYNCED);
  // As commit (synced), but never replaces: an existing name is kept, the
  // new file dropped and *existed set. False on failure or when it existed.
  bool commit_new(bool* existed);
  // Removes the temporary file.
  void abandon();
  // True when name is of the form this class gives its temporary files.
  static bool is_temp_name(const char* name);

 private:
  int dirfd_ = -1;
  UniqueFd fd_;
  std::string name_;
  std::string temp_name_;
};
