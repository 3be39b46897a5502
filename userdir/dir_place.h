// Where a directory is, told by what the file system holds rather than by
// how a path to it is spelled: the identity (device, inode) of the
// directory and of each of its ancestors up to "/", found by walking "..".
// A path that does not exist yet is placed at its nearest existing
// ancestor plus the components below it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

struct DirPlace {
  std::vector<DirId> chain;  // the nearest existing directory first, "/" last
  std::string rest;          // components below chain[0] ("a/b/"); "" when it exists
  bool mount_root = false;   // chain[0] is the root of a mount
  std::string real;          // the kernel's path of chain[0] ("" when it gives none)
  bool exists() const { return rest.empty(); }
};

// The place of the directory open at fd into *out; false when it or one of
// its ancestors cannot be examined. judged: also its kernel path and
// whether it is a mount's root. known: places walked before, whose way up
// is taken once the walk meets one of their directories.
bool dir_place_of_fd(int fd, DirPlace* out, bool judged = true, const std::vector<DirPlace>* known = nullptr);
// The directory at path opened as a user's directory is opened: its
// parent under the link-trust rule, the last component never followed.
UniqueFd user_dir_open(const char* path);
// The place of the absolute path (links followed under the link-trust
// rule, the last one too, so a judgment sees where a link leads); false
// when not even "/" can be examined.
bool dir_place_of_path(const char* path, DirPlace* out);
// The place of a directory of the service itself: every link followed
// (known as for dir_place_of_fd).
bool dir_place_of_service_path(const char* path, DirPlace* out, const std::vector<DirPlace>* known = nullptr);
// True when a and b are one directory.
bool dir_place_same(const DirPlace& a, const DirPlace& b);
// True when a lies inside b, at any depth (never when they are one).
bool dir_place_inside(const DirPlace& a, const DirPlace& b);
// True when a lies inside b as one of its direct entries.
bool dir_place_direct_entry(const DirPlace& a, const DirPlace& b);
// The paths of every mount point of this process's namespace, "/" left
// out, as the kernel writes them.
std::vector<std::string> mount_points();
// True when a mount point lies inside the existing directory at place:
// its path found below place.real, then confirmed by its identity.
bool dir_place_above_mount(const DirPlace& place, const std::vector<std::string>& mounts);
