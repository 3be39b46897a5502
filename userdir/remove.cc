#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/dir_entry.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

// Removal works relative to a descriptor of the directory, so neither a
// link planted inside it nor one swapped in for it is followed, and the
// working directory is never changed.

namespace {

// Removes a file, a link itself or an empty directory, as remove() would.
bool remove_entry(int dirfd, const char* name) {
  if (unlinkat(dirfd, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

void remove_entries(UniqueFd&& dir_fd) {
  UniqueDir listing = open_listing(std::move(dir_fd));
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (!remove_entry(dirfd(listing.get()), entry->d_name)) break;
  }
}

}  // namespace

ResultCode user_dir_remove_at(UniqueFd&& dir_fd, const DirEntry& entry) {
  remove_entries(std::move(dir_fd));
  if (unlinkat(entry.parent.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return MNG_ERR_RMDIR;
  return MNG_OK;
}

ResultCode user_dir_remove(const char* name, const char* dir) {
  if (name == nullptr || dir == nullptr) return MNG_ERR_PARAM;
  char path[PATH_BUFFER_SIZE];
  if (*dir == '\0') {
    if (user_dir_path(name, path) == 0) return MNG_ERR_FILE;
    dir = path;
  }
  // Only a directory that is not there counts as removed: one the daemon
  // cannot reach (a hidden or forbidden path) is left, and said so.
  DirEntry entry;
  if (!dir_entry_open(dir, &entry)) return errno == ENOENT ? MNG_OK : MNG_ERR_RMDIR;
  UniqueFd dir_fd = dir_entry_open_dir(entry);
  if (!dir_fd) return errno == ENOENT ? MNG_OK : MNG_ERR_RMDIR;
  return user_dir_remove_at(std::move(dir_fd), entry);
}
