#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_entry.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/relocate.h"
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

// The mark of a staged directory goes last, so that a crash in between
// leaves a directory start-up still knows as the service's.
void remove_entries(UniqueFd&& dir_fd) {
  UniqueDir listing = open_listing(std::move(dir_fd));
  if (!listing) return;
  bool marked = false;
  while (const dirent* entry = readdir(listing.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (strcmp(entry->d_name, STAGING_MARK) == 0) {
      marked = true;
      continue;
    }
    if (!remove_entry(dirfd(listing.get()), entry->d_name)) return;
  }
  if (marked) unlinkat(dirfd(listing.get()), STAGING_MARK, 0);
}

// True when entry of parent is still the directory open at dir_fd: what
// was judged is what goes, even if another took its name meanwhile.
bool still_there(int dir_fd, const DirEntry& entry) {
  struct stat judged, named;
  return fstat(dir_fd, &judged) == 0 &&
         fstatat(entry.parent.get(), entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         judged.st_dev == named.st_dev && judged.st_ino == named.st_ino;
}

// The names of the entries of the originals: what add copies in.
std::set<std::string> original_names() {
  std::set<std::string> names;
  UniqueDir listing(opendir(original_dir));
  if (!listing) return names;
  while (const dirent* entry = readdir(listing.get())) {
    if (!is_dot_entry(entry->d_name)) names.insert(entry->d_name);
  }
  return names;
}

// True when the entry name of dirfd is one the service puts into a user's
// directory: a copy of an original, the settings file or a temporary name
// of the service (regular files, never a directory), or a link into the
// system dictionaries.
bool made_by_service(int dirfd, const char* name, const std::set<std::string>& originals) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    return originals.count(name) != 0 || strcmp(name, settings_file_name) == 0 ||
           ReplacementFile::is_temp_name(name);
  }
  if (!S_ISLNK(st.st_mode)) return false;
  char target[PATH_BUFFER_SIZE];
  ssize_t length = readlinkat(dirfd, name, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  size_t base = strnlen(systemdic_dir, PATH_BUFFER_SIZE);
  return base > 0 && strncmp(target, systemdic_dir, base) == 0 && strchr(target + base, '/') == nullptr;
}

}  // namespace

ResultCode user_dir_remove_at(UniqueFd&& dir_fd, const DirEntry& entry) {
  if (!still_there(dir_fd.get(), entry)) return MNG_ERR_RMDIR;
  remove_entries(std::move(dir_fd));
  if (unlinkat(entry.parent.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return MNG_ERR_RMDIR;
  return MNG_OK;
}

ResultCode user_dir_remove_service_files_at(UniqueFd&& dir_fd, const DirEntry& entry) {
  if (!still_there(dir_fd.get(), entry)) return MNG_ERR_RMDIR;
  const std::set<std::string> originals = original_names();
  std::vector<std::string> names;
  {
    UniqueDir listing = open_listing(UniqueFd(openat(dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!listing) return MNG_ERR_RMDIR;
    while (const dirent* found = readdir(listing.get())) {
      if (!is_dot_entry(found->d_name) && made_by_service(dir_fd.get(), found->d_name, originals)) {
        names.push_back(found->d_name);
      }
    }
  }
  for (const std::string& name : names) unlinkat(dir_fd.get(), name.c_str(), 0);
  // Only an empty directory goes: anything else in it is not the service's.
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

bool user_dir_bury(int dir_fd, DirEntry* entry) {
  if (!still_there(dir_fd, *entry)) return false;
  for (int slot = 0; slot < STAGING_SLOTS; ++slot) {
    std::string buried = user_dir_staging_name(DELETE_STAGING_PREFIX, slot, entry->name);
    if (user_dir_record_name(buried).size() > NAME_MAX) break;
    struct stat st;
    // A slot held by anything (another staged directory with its record
    // included) is left as it is.
    if (fstatat(entry->parent.get(), buried.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT || !user_dir_record_staged(entry->parent.get(), buried)) break;
    if (renameat2(entry->parent.get(), entry->name.c_str(), entry->parent.get(), buried.c_str(), RENAME_NOREPLACE) ==
        0) {
      std::string name = entry->name;
      entry->name = buried;
      // The staging name and its record reach the disk before the database
      // lets the user go, so that start-up finishes a committed delete.
      if (user_dir_sync_entries(entry->parent.get())) return true;
      user_dir_unbury(entry, name);
      return false;
    }
    int error = errno;
    user_dir_drop_record(entry->parent.get(), buried);
    if (error != EEXIST) break;
  }
  return false;
}

bool user_dir_unbury(DirEntry* entry, const std::string& name) {
  if (renameat2(entry->parent.get(), entry->name.c_str(), entry->parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return false;
  }
  user_dir_drop_record(entry->parent.get(), entry->name);
  entry->name = name;
  return true;
}
