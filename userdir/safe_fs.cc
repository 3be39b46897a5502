/*
 * Opens files and directories, moves bytes in full despite interrupted calls, and swaps in new
 * file contents by rename. File types are checked on the descriptor already opened, so a path
 * changed in between cannot alter the answer. A replacement goes through open, writes to its
 * descriptor, then commit; the destructor abandons whatever was not committed. It borrows the
 * directory descriptor, which must stay open until then.
 */
#include "userdir/safe_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "daemon/unique_fd.h"

namespace {

// Takes ownership of fd: it is either handed back or closed here, so callers need no cleanup after
// -1.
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
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check can
  // then reject it.
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
}

// Links are followed only where root or this process made them: a
// directory that anyone else can write to may hold a planted one.
bool trusted_dir(int dirfd) {
  struct stat st;
  if (fstat(dirfd, &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  // Mode 0755 passes; 0775 fails, because its group write bit survives the mask.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr int MAX_LINKS = 40;  // as the kernel's own limit

// Opens the directory path one component at a time, following a link
// only when the directory holding it is trusted. A descriptor, or -1.
int open_dir_walk(std::string path) {
  UniqueFd cur(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int links = 0;
  size_t pos = 0;
  while (cur) {
    pos = path.find_first_not_of('/', pos);
    if (pos == std::string::npos) break;
    size_t end = std::min(path.find('/', pos), path.size());
    std::string part = path.substr(pos, end - pos);
    pos = end;
    // With O_PATH and O_NOFOLLOW a link is opened as itself, so the type test and the reading of
    // its target concern the same object.
    UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next || fstat(next.get(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // The count spans the whole walk, so a loop of links ends at the 41st.
    if (!S_ISLNK(st.st_mode) || ++links > MAX_LINKS || !trusted_dir(cur.get())) return -1;
    char target[PATH_MAX];
    ssize_t n = readlinkat(next.get(), "", target, sizeof target);
    // readlinkat cuts long targets silently; a full buffer may be a cut one and is refused.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return -1;
    // The target takes the link's place before the unread rest: in "a/l/b" with l pointing to
    // "x/y", the path becomes "x/y//b" and the walk resumes in "a". Doubled slashes are skipped.
    path = std::string(target, static_cast<size_t>(n)) + "/" + path.substr(pos);
    pos = 0;
    if (target[0] == '/') cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!cur) return -1;
  // An O_PATH descriptor cannot be listed or synced, so the directory is reopened for reading.
  return ::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  // "a/b/c" gives "a/b", while "/c" keeps the root slash, since cutting there would leave an empty
  // path.
  std::string dir = slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
  int fd = open_dir_walk(std::move(dir));
  // The name points into the caller's path, which must outlive it.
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
    // Zero progress counts as failure; retrying could loop forever.
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

size_t pwrite_full(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // The file position stays unmoved: if 60 of 100 bytes land at offset 4096, the next call
    // writes 40 at 4156.
    ssize_t n = pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

ssize_t read_full(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor with nothing to read now ends the loop like end of file, keeping the bytes so
      // far; other errors discard the count.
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
    // A random part the owner of the directory cannot guess: names planted
    // in advance could otherwise use up every attempt.
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
    char temp[64];
    snprintf(temp, sizeof temp, ".vimu-tmp.%ld.%u.%016llx", static_cast<long>(getpid()),
             counter++, static_cast<unsigned long long>(random));
    // O_EXCL guarantees a newly made file, so the mode change below cannot touch an existing one.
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

bool ReplacementFile::commit(Durability durability) {
  if (fd_ < 0) return false;
  bool ok = durability == Durability::none || fsync(fd_) == 0;
  // Close runs even after a failed sync, and its own error also prevents the rename.
  ok = (close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok) ok = renameat(dirfd_, temp_name_.c_str(), dirfd_, name_.c_str()) == 0;
  if (!ok) {
    unlinkat(dirfd_, temp_name_.c_str(), 0);
  } else if (durability == Durability::synced) {
    fsync(dirfd_);
  }
  // An empty name tells abandon that there is nothing left to unlink.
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
