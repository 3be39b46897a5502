// The record by which start-up tells a directory the service staged from one
// that merely has a staging name: a symbolic link beside it in the users'
// directory, named after it and pointing at its name. A copy of the
// directory (under any name) carries no record of its own, and a record is
// dropped once its directory is settled, so an old copy put back later is
// not taken either. Being an entry of the users' directory with its target
// inside, it is durable with that directory's sync and has no bytes of its
// own to sync. The mark inside a directory that an earlier version wrote
// (its device and inode) is still read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

namespace {

constexpr size_t MARK_MAX = 64;

std::string identity_text(int dir_fd) {
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return "";
  char text[MARK_MAX];
  snprintf(text, sizeof text, "%llu:%llu\n", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return text;
}

}  // namespace

std::string user_dir_record_name(const std::string& staging) { return STAGING_RECORD_PREFIX + staging; }

bool user_dir_record_staged(int parent_fd, const std::string& staging) {
  const std::string record = user_dir_record_name(staging);
  if (record.size() > NAME_MAX) return false;
  // A record that a crash left with no directory is replaced; anything
  // else of its name is not the service's and stays.
  user_dir_drop_record(parent_fd, staging);
  return symlinkat(staging.c_str(), parent_fd, record.c_str()) == 0;
}

bool user_dir_has_record(int parent_fd, const std::string& staging) {
  const std::string record = user_dir_record_name(staging);
  char target[NAME_MAX + 1];
  ssize_t got = readlinkat(parent_fd, record.c_str(), target, sizeof target);
  return got > 0 && static_cast<size_t>(got) == staging.size() && staging.compare(0, staging.size(), target,
                                                                                    static_cast<size_t>(got)) == 0;
}

void user_dir_drop_record(int parent_fd, const std::string& staging) {
  const std::string record = user_dir_record_name(staging);
  struct stat st;
  if (fstatat(parent_fd, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    unlinkat(parent_fd, record.c_str(), 0);
  }
}

std::string user_dir_recorded_staging(const std::string& name) {
  size_t length = strlen(STAGING_RECORD_PREFIX);
  if (name.size() <= length || name.compare(0, length, STAGING_RECORD_PREFIX) != 0) return "";
  bool is_add = false;
  std::string staging = name.substr(length);
  return user_dir_staged_entry(staging, &is_add).empty() ? "" : staging;
}

bool user_dir_sync_entries(int parent_fd) { return fsync(parent_fd) == 0; }

bool user_dir_is_staged(int dir_fd) {
  UniqueFd fd(openat(dir_fd, STAGING_MARK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char text[MARK_MAX] = {};
  ssize_t got = pread(fd.get(), text, sizeof text - 1, 0);
  std::string own = identity_text(dir_fd);
  return got > 0 && !own.empty() && own == std::string(text, static_cast<size_t>(got));
}

bool user_dir_is_empty(int dir_fd) {
  UniqueDir listing = open_listing(UniqueFd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return false;
  while (const dirent* entry = readdir(listing.get())) {
    if (!is_dot_entry(entry->d_name)) return false;
  }
  return true;
}

void user_dir_unmark(int dir_fd) {
  struct stat st;
  if (fstatat(dir_fd, STAGING_MARK, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    unlinkat(dir_fd, STAGING_MARK, 0);
  }
}

std::string user_dir_staging_name(const char* prefix, int slot, const std::string& entry) {
  return std::string(prefix) + static_cast<char>('0' + slot) + "." + entry;
}

std::string user_dir_staged_entry(const std::string& name, bool* is_add) {
  for (const char* prefix : {ADD_STAGING_PREFIX, DELETE_STAGING_PREFIX}) {
    size_t length = strlen(prefix);
    if (name.size() > length + 2 && name.compare(0, length, prefix) == 0 && name[length] >= '0' &&
        name[length] < '0' + STAGING_SLOTS && name[length + 1] == '.') {
      *is_add = prefix == ADD_STAGING_PREFIX;
      return name.substr(length + 2);
    }
  }
  return "";
}
