// Preloaded into the daemon and the tool by the power-cut test, never part
// of the product. Each call that changes a file or a directory on the
// watched file system is a step: the steps of every process are counted in
// one shared counter, and at the chosen step the process kills itself
// before the call, as a power cut stops everything at once; or, asked to,
// waits there until the test lets it go on. Each sync that
// succeeds is recorded (power_cut_state.cc) with what it made durable: an
// fsync or fdatasync the file's bytes or the directory's entries, a syncfs
// or sync the whole file system, a write through O_SYNC or O_DSYNC that
// file's bytes. sync_file_range makes nothing durable (it flushes no
// metadata and no disk cache) and is a step only. Calls made inside the C
// library (stdio's writes) are not seen; the state at the next sync is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/support/power_cut_env.h"

int power_cut_capture_fd(int fd);
int power_cut_capture_root(void);

// Set while the shim itself works: its own calls are no steps.
static __thread int inside;

#define REAL(name)                                         \
  static __typeof__(&name) real_##name;                    \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int on_watched_device(dev_t dev) {
  static int known;
  static dev_t watched;
  if (!known) {
    const char* root = getenv(POWER_CUT_ROOT_ENV);
    struct stat st;
    if (root == NULL || stat(root, &st) != 0) return 0;
    watched = st.st_dev;
    known = 1;
  }
  return dev == watched;
}

static int fd_watched(int fd) {
  struct stat st;
  return inside == 0 && fstat(fd, &st) == 0 && on_watched_device(st.st_dev);
}

// Whether the directory that path (relative to dirfd) names an entry of is
// on the watched file system.
static int at_watched(int dirfd, const char* path) {
  if (inside != 0 || path == NULL) return 0;
  struct stat st;
  char parent[PATH_MAX];
  size_t n = strlen(path);
  if (n >= sizeof parent) return 0;
  memcpy(parent, path, n + 1);
  // "users/" names the entry "users", as "users" does.
  while (n > 1 && parent[n - 1] == '/') parent[--n] = '\0';
  char* slash = strrchr(parent, '/');
  if (slash == NULL) {
    if (dirfd == AT_FDCWD) return stat(".", &st) == 0 && on_watched_device(st.st_dev);
    return fstat(dirfd, &st) == 0 && on_watched_device(st.st_dev);
  }
  slash[slash == parent ? 1 : 0] = '\0';
  return fstatat(dirfd, parent, &st, 0) == 0 && on_watched_device(st.st_dev);
}

static uint64_t* counter(void) {
  static uint64_t* shared;
  if (shared != NULL) return shared;
  const char* state = getenv(POWER_CUT_STATE_ENV);
  if (state == NULL) return NULL;
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/counter", state);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NULL;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) shared = map;
  }
  close(fd);
  return shared;
}

// One step: counted and written down; at the chosen one the power goes.
static void step(const char* call) {
  inside = 1;
  uint64_t* count = counter();
  if (count != NULL) {
    uint64_t n = __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST);
    const char* at = getenv(POWER_CUT_AT_ENV);
    uint64_t cut = at != NULL ? strtoull(at, NULL, 10) : 0;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/steps", getenv(POWER_CUT_STATE_ENV));
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dprintf(fd, "%llu %ld %s%s\n", (unsigned long long)n, (long)getpid(), call,
              cut != 0 && n >= cut ? " (the power is cut here)" : "");
      close(fd);
    }
    const char* hold = getenv(POWER_CUT_HOLD_ENV);
    int said_fd = -1, go_fd = -1;
    if (hold != NULL && sscanf(hold, "%d,%d", &said_fd, &go_fd) != 2) hold = NULL;
    if (cut != 0 && n == cut && hold != NULL) {
      // Held, not cut: the test hears the pid, and the process goes on
      // when the test writes a byte (or closes its end).
      pid_t self = getpid();
      char go;
      (void)!write(said_fd, &self, sizeof self);
      while (read(go_fd, &go, 1) < 0) {
      }
    } else if (cut != 0 && n >= cut && hold == NULL) {
      kill(getpid(), SIGKILL);
      for (;;) pause();
    }
  }
  inside = 0;
}

static void synced_fd(int result, int fd) {
  if (result != 0) return;
  inside = 1;
  power_cut_capture_fd(fd);
  inside = 0;
}

static void synced_all(int result) {
  if (result != 0) return;
  inside = 1;
  power_cut_capture_root();
  inside = 0;
}

// A write through a descriptor opened O_SYNC or O_DSYNC is durable at once.
static void wrote(ssize_t result, int fd) {
  if (result <= 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_DSYNC) != 0) synced_fd(0, fd);
}

static int creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// A call that opens, and may make or empty, a file: a step when it may.
#define OPENS(name, dirfd, params, args)                          \
  int name params {                                               \
    va_list ap;                                                   \
    va_start(ap, flags);                                          \
    mode_t mode = mode_arg(flags, ap);                            \
    va_end(ap);                                                   \
    REAL(name);                                                   \
    if (creates(flags) && at_watched(dirfd, path)) step(#name);   \
    return real_##name args;                                      \
  }

OPENS(open, AT_FDCWD, (const char* path, int flags, ...), (path, flags, mode))
OPENS(open64, AT_FDCWD, (const char* path, int flags, ...), (path, flags, mode))
OPENS(openat, dirfd, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode))
OPENS(openat64, dirfd, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode))

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// A call that writes data through a descriptor: a step, and durable at
// once through an O_SYNC or O_DSYNC one.
#define WRITES(type, name, fd, params, args)    \
  type name params {                            \
    REAL(name);                                 \
    int watched = fd_watched(fd);               \
    if (watched) step(#name);                   \
    type r = real_##name args;                  \
    if (watched) wrote(r, fd);                  \
    return r;                                   \
  }

WRITES(ssize_t, write, fd, (int fd, const void* buffer, size_t n), (fd, buffer, n))
WRITES(ssize_t, pwrite, fd, (int fd, const void* buffer, size_t n, off_t at), (fd, buffer, n, at))
WRITES(ssize_t, pwrite64, fd, (int fd, const void* buffer, size_t n, off64_t at), (fd, buffer, n, at))
WRITES(ssize_t, writev, fd, (int fd, const struct iovec* iov, int count), (fd, iov, count))
WRITES(ssize_t, pwritev, fd, (int fd, const struct iovec* iov, int count, off_t at), (fd, iov, count, at))
WRITES(ssize_t, sendfile, out, (int out, int in, off_t* at, size_t n), (out, in, at, n))
WRITES(ssize_t, sendfile64, out, (int out, int in, off64_t* at, size_t n), (out, in, at, n))
WRITES(ssize_t, copy_file_range, out,
       (int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags),
       (in, in_at, out, out_at, n, flags))

// A call that changes a file's size or blocks through a descriptor: a step.
#define RESIZES(name, params, args)  \
  int name params {                  \
    REAL(name);                      \
    if (fd_watched(fd)) step(#name); \
    return real_##name args;         \
  }

RESIZES(ftruncate, (int fd, off_t length), (fd, length))
RESIZES(ftruncate64, (int fd, off64_t length), (fd, length))
RESIZES(fallocate, (int fd, int mode, off_t at, off_t length), (fd, mode, at, length))
RESIZES(sync_file_range, (int fd, off64_t at, off64_t n, unsigned flags), (fd, at, n, flags))

// A daemon closes what it inherited before it starts; the two descriptors
// through which a held process talks to its test are the shim's own and
// stay open, as the shim's state would in a process that kept it.
int close_range(unsigned first, unsigned last, int flags) {
  REAL(close_range);
  const char* hold = getenv(POWER_CUT_HOLD_ENV);
  int keep[2] = {-1, -1};
  if (hold == NULL || sscanf(hold, "%d,%d", &keep[0], &keep[1]) != 2) return real_close_range(first, last, flags);
  if (keep[0] > keep[1]) {
    int t = keep[0];
    keep[0] = keep[1];
    keep[1] = t;
  }
  unsigned from = first;
  for (int i = 0; i < 2; ++i) {
    if (keep[i] < 0 || (unsigned)keep[i] < from || (unsigned)keep[i] > last) continue;
    if ((unsigned)keep[i] > from && real_close_range(from, (unsigned)keep[i] - 1, flags) != 0) return -1;
    from = (unsigned)keep[i] + 1;
  }
  return from > last || from == 0 ? 0 : real_close_range(from, last, flags);
}

// A sync through a descriptor: a step, then what it made durable recorded.
#define SYNCS(name, record)          \
  int name(int fd) {                 \
    REAL(name);                      \
    int watched = fd_watched(fd);    \
    if (watched) step(#name);        \
    int r = real_##name(fd);         \
    if (watched) record;             \
    return r;                        \
  }

SYNCS(fsync, synced_fd(r, fd))
SYNCS(fdatasync, synced_fd(r, fd))
SYNCS(syncfs, synced_all(r))

void sync(void) {
  REAL(sync);
  int watched = inside == 0;
  if (watched) step("sync");
  real_sync();
  if (watched) synced_all(0);
}

// A call that makes or removes directory entries: a step when one of the
// directories it changes is watched.
#define CHANGES_ENTRIES(name, params, watched, args) \
  int name params {                                  \
    REAL(name);                                      \
    if (watched) step(#name);                        \
    return real_##name args;                         \
  }

CHANGES_ENTRIES(rename, (const char* from, const char* to),
                at_watched(AT_FDCWD, from) || at_watched(AT_FDCWD, to), (from, to))
CHANGES_ENTRIES(renameat, (int from_dir, const char* from, int to_dir, const char* to),
                at_watched(from_dir, from) || at_watched(to_dir, to), (from_dir, from, to_dir, to))
CHANGES_ENTRIES(renameat2, (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
                at_watched(from_dir, from) || at_watched(to_dir, to), (from_dir, from, to_dir, to, flags))
CHANGES_ENTRIES(link, (const char* from, const char* to), at_watched(AT_FDCWD, to), (from, to))
CHANGES_ENTRIES(linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
                at_watched(to_dir, to), (from_dir, from, to_dir, to, flags))
CHANGES_ENTRIES(symlink, (const char* target, const char* path), at_watched(AT_FDCWD, path), (target, path))
CHANGES_ENTRIES(symlinkat, (const char* target, int dirfd, const char* path), at_watched(dirfd, path),
                (target, dirfd, path))
CHANGES_ENTRIES(unlink, (const char* path), at_watched(AT_FDCWD, path), (path))
CHANGES_ENTRIES(unlinkat, (int dirfd, const char* path, int flags), at_watched(dirfd, path), (dirfd, path, flags))
CHANGES_ENTRIES(rmdir, (const char* path), at_watched(AT_FDCWD, path), (path))
CHANGES_ENTRIES(mkdir, (const char* path, mode_t mode), at_watched(AT_FDCWD, path), (path, mode))
CHANGES_ENTRIES(mkdirat, (int dirfd, const char* path, mode_t mode), at_watched(dirfd, path), (dirfd, path, mode))
