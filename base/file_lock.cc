#include "base/file_lock.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/safe_fs.h"

namespace {

bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

// The pid holding a lock that a write lock on fd would conflict with, or -1.
pid_t conflicting_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? lock.l_pid : -1;
}

// True when the process pid runs with the effective identity of root.
bool runs_as_root(pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = fopen(path, "re");
  if (status == nullptr) return false;
  bool root = false;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    unsigned real = 0;
    unsigned effective = 0;
    if (sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      root = effective == 0;
      break;
    }
  }
  fclose(status);
  return root;
}

// True when the process pid has a descriptor open on the file (dev, ino).
bool has_open(pid_t pid, dev_t dev, ino_t ino) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The holders of whole-file locks (flock) on inodes numbered ino, as the
// kernel lists them, that run as root and have the file (dev, ino) open.
pid_t flock_root_holder(dev_t dev, ino_t ino) {
  FILE* locks = fopen("/proc/locks", "re");
  if (locks == nullptr) return -1;
  pid_t holder = -1;
  char line[256];
  while (holder < 0 && fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  READ  1234 fd:01:131074 0 EOF"; a waiter's line has "->" and does not match.
    char mode[16];
    int pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (sscanf(line, "%*d: FLOCK ADVISORY %15s %d %x:%x:%llu", mode, &pid, &major, &minor, &inode) != 5) continue;
    // The number of the device is the file system's, which a stat may not give: the open file decides.
    if (inode != ino || pid <= 0 || pid == getpid()) continue;
    if (runs_as_root(pid) && has_open(pid, dev, ino)) holder = pid;
  }
  fclose(locks);
  return holder;
}

}  // namespace

bool file_lock(int fd) { return set_lock(fd, F_WRLCK); }

void file_unlock(int fd) { (void)set_lock(fd, F_UNLCK); }

pid_t file_lock_holder(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  pid_t pid = -1;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    pid = conflicting_holder(fd);
  } else {
    errno = NOT_REGULAR_FILE;
  }
  int error = errno;
  close(fd);
  errno = error;
  return pid;
}

bool dir_lock(int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }

pid_t dir_lock_root_holder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  pid_t pid = fstat(fd, &st) == 0 ? flock_root_holder(st.st_dev, st.st_ino) : -1;
  close(fd);
  return pid;
}
