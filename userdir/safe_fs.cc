#include "userdir/safe_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

int keep_if_regular(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

int read_flags(bool follow_link) {
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
}

}  // namespace

int open_regular_read(const char* path, bool follow_link) {
  if (path == nullptr) return -1;
  return keep_if_regular(::open(path, read_flags(follow_link)));
}

int open_regular_read_at(int dirfd, const char* name, bool follow_link) {
  if (name == nullptr) return -1;
  return keep_if_regular(::openat(dirfd, name, read_flags(follow_link)));
}

int open_parent_dir(const char* path, const char** name) {
  if (path == nullptr) return -1;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    if (*path == '\0') return -1;
    *name = path;
    return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (slash[1] == '\0') return -1;
  std::string dir(path, static_cast<size_t>(slash - path));
  if (dir.empty()) dir = "/";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) *name = slash + 1;
  return fd;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t read_full(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::open(int dirfd, const char* name, mode_t mode) {
  abandon();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temp[64];
    snprintf(temp, sizeof temp, ".vimu-tmp.%ld.%u", static_cast<long>(getpid()), counter++);
    int fd = ::openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // The mask must not narrow a mode the caller chose on purpose.
    if (fchmod(fd, mode) != 0) {
      close(fd);
      unlinkat(dirfd, temp, 0);
      return false;
    }
    dirfd_ = dirfd;
    fd_ = fd;
    name_ = name;
    temp_name_ = temp;
    return true;
  }
  return false;
}

bool ReplacementFile::commit() {
  if (fd_ < 0) return false;
  bool ok = fsync(fd_) == 0;
  ok = (close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok) ok = renameat(dirfd_, temp_name_.c_str(), dirfd_, name_.c_str()) == 0;
  if (!ok) {
    unlinkat(dirfd_, temp_name_.c_str(), 0);
  } else {
    fsync(dirfd_);
  }
  temp_name_.clear();
  return ok;
}

void ReplacementFile::abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_name_.empty()) {
    unlinkat(dirfd_, temp_name_.c_str(), 0);
    temp_name_.clear();
  }
}
