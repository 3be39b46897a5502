#include "base/safe_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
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

namespace {

UniqueFd keep_if_regular(int fd) {
  UniqueFd owned(fd);
  struct stat st;
  if (owned && fstat(owned.get(), &st) != 0) {
    int error = errno;
    owned.reset();
    errno = error;
  } else if (owned && !S_ISREG(st.st_mode)) {
    owned.reset();
    errno = NOT_REGULAR_FILE;
  }
  return owned;
}

int read_flags(bool follow_link) {
  return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
}

// The link-trust rule of the header: only a directory that root or this
// process owns, and that nobody else may write to, cannot hold a link
// that someone else planted.
bool trusted_dir(int dirfd) {
  struct stat st;
  if (fstat(dirfd, &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr int MAX_LINKS = 40;  // as the kernel's own limit

// The directory path opened in one call, when no component of it is a
// symbolic link: then the rule has nothing to judge. Empty otherwise, and
// wherever the kernel lacks the call.
UniqueFd open_dir_without_links(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return UniqueFd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// Opens the directory path one component at a time, following a link
// only when the directory holding it is trusted.
UniqueFd open_dir_walk(std::string path) {
  // Most paths hold no link at all; the walk below is for those that do,
  // and for every failure, which it reports the same way.
  if (UniqueFd fast = open_dir_without_links(path)) return fast;
  UniqueFd cur(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int links = 0;
  size_t pos = 0;
  while (cur) {
    pos = path.find_first_not_of('/', pos);
    if (pos == std::string::npos) break;
    size_t end = std::min(path.find('/', pos), path.size());
    std::string part = path.substr(pos, end - pos);
    pos = end;
    UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next || fstat(next.get(), &st) != 0) return UniqueFd();
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode) || ++links > MAX_LINKS || !trusted_dir(cur.get())) return UniqueFd();
    char target[PATH_MAX];
    ssize_t n = readlinkat(next.get(), "", target, sizeof target);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return UniqueFd();
    path = std::string(target, static_cast<size_t>(n)) + "/" + path.substr(pos);
    pos = 0;
    if (target[0] == '/') cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!cur) return UniqueFd();
  return UniqueFd(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

UniqueFd open_regular_read(const char* path, bool follow_link) {
  if (path == nullptr) return UniqueFd();
  return keep_if_regular(::open(path, read_flags(follow_link)));
}

UniqueFd open_regular_read_at(int dirfd, const char* name, bool follow_link) {
  if (name == nullptr) return UniqueFd();
  return keep_if_regular(::openat(dirfd, name, read_flags(follow_link)));
}

UniqueFd open_regular_read_trusted(const char* path) {
  if (path == nullptr) return UniqueFd();
  // A path without any link opens in one call; any other, and any failure,
  // goes through the walk, which reports it the same way.
  open_how how{};
  how.flags = static_cast<uint64_t>(read_flags(false));
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  if (fd >= 0) return keep_if_regular(fd);
  const char* name = nullptr;
  UniqueFd parent = open_parent_dir(path, &name);
  if (!parent) return UniqueFd();
  return open_regular_read_at(parent.get(), name, false);
}

UniqueFd open_parent_dir(const char* path, const char** name) {
  if (path == nullptr) return UniqueFd();
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    if (*path == '\0') return UniqueFd();
    *name = path;
    return UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (slash[1] == '\0') return UniqueFd();
  std::string dir = slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
  UniqueFd fd = open_dir_walk(std::move(dir));
  if (fd) *name = slash + 1;
  return fd;
}

bool sync_parent_dir(const char* path) {
  const char* name = nullptr;
  UniqueFd dir = open_parent_dir(path, &name);
  return dir && fsync(dir.get()) == 0;
}

UniqueFd open_dir_trusted(const char* path) {
  if (path == nullptr || *path == '\0') return UniqueFd();
  return open_dir_walk(path);
}

UniqueFd open_regular(const char* path, int flags, mode_t mode) {
  if (path == nullptr) return UniqueFd();
  UniqueFd fd = keep_if_regular(::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  if (fd && (flags & O_NONBLOCK) == 0) {
    int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
  }
  return fd;
}

int open_noatime(const char* path, int flags) {
  UniqueFd fd = open_regular(path, flags | O_NOATIME);
  if (!fd && errno == EPERM) fd = open_regular(path, flags);
  return fd.release();
}

ReplacementFile::~ReplacementFile() { abandon(); }

bool ReplacementFile::open(int dirfd, const char* name, mode_t mode) {
  abandon();
  // No file written here ever runs with another's identity, whatever mode
  // it is asked for or the file it replaces had.
  mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A random part the owner of the directory cannot guess: names planted
    // in advance could otherwise use up every attempt.
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
    char temp[64];
    snprintf(temp, sizeof temp, "%s%ld.%u.%016llx", TEMP_PREFIX, static_cast<long>(getpid()),
             counter++, static_cast<unsigned long long>(random));
    UniqueFd fd(::openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    // The mask must not narrow a mode the caller chose on purpose.
    if (fchmod(fd.get(), mode) != 0) {
      fd.reset();
      unlinkat(dirfd, temp, 0);
      return false;
    }
    dirfd_ = dirfd;
    fd_ = std::move(fd);
    name_ = name;
    temp_name_ = temp;
    return true;
  }
  return false;
}

bool ReplacementFile::commit(Durability durability) {
  if (!fd_) return false;
  bool ok = durability == Durability::NONE || fsync(fd_.get()) == 0;
  ok = (close(fd_.release()) == 0) && ok;
  if (ok) ok = renameat(dirfd_, temp_name_.c_str(), dirfd_, name_.c_str()) == 0;
  if (!ok) {
    unlinkat(dirfd_, temp_name_.c_str(), 0);
  } else if (durability == Durability::SYNCED) {
    fsync(dirfd_);
  }
  temp_name_.clear();
  return ok;
}

bool ReplacementFile::commit_new(bool* existed) {
  *existed = false;
  if (!fd_) return false;
  bool ok = fsync(fd_.get()) == 0;
  ok = (close(fd_.release()) == 0) && ok;
  // A hard link to the new name fails rather than replace what is there.
  int linked = ok ? linkat(dirfd_, temp_name_.c_str(), dirfd_, name_.c_str(), 0) : -1;
  int error = errno;
  unlinkat(dirfd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  if (linked != 0) {
    *existed = ok && error == EEXIST;
    errno = error;
    return false;
  }
  fsync(dirfd_);
  return true;
}

bool ReplacementFile::is_temp_name(const char* name) {
  // TEMP_PREFIX, the pid, ".", the counter, ".", 16 hex digits: the form
  // open() gives, and nothing else.
  size_t prefix = strlen(TEMP_PREFIX);
  if (strncmp(name, TEMP_PREFIX, prefix) != 0) return false;
  const char* p = name + prefix;
  for (int field = 0; field < 2; ++field) {
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || *p != '.') return false;
    ++p;
  }
  int hex = 0;
  for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p) ++hex;
  return hex == 16 && *p == '\0';
}

void ReplacementFile::abandon() {
  fd_.reset();
  if (!temp_name_.empty()) {
    unlinkat(dirfd_, temp_name_.c_str(), 0);
    temp_name_.clear();
  }
}
