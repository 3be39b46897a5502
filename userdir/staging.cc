// The mark by which start-up tells a directory the service staged from one
// that merely has a staging name: a file in it naming the directory's own
// identity, which no other directory (a copy included) can have.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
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

bool user_dir_mark_staged(int dir_fd) {
  std::string text = identity_text(dir_fd);
  if (text.empty()) return false;
  // A mark left by an earlier crash is replaced; nothing planted is followed.
  unlinkat(dir_fd, STAGING_MARK, 0);
  // Whole or not at all: written unnamed, then given its name.
  UniqueFd fd(openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd) {
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd.get());
    return write_all(fd.get(), text.data(), text.size()) &&
           linkat(AT_FDCWD, proc_path, dir_fd, STAGING_MARK, AT_SYMLINK_FOLLOW) == 0;
  }
  fd.reset(openat(dir_fd, STAGING_MARK, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd && write_all(fd.get(), text.data(), text.size());
}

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
