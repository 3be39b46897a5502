#include "registry/liveness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

#include "registry/pid_index.h"
#include "registry/proc.h"

namespace {

// pidfd_open's flag for a thread rather than a thread group (Linux 6.9 and
// later); older kernels refuse it with EINVAL.
constexpr unsigned PIDFD_THREAD_FLAG = O_EXCL;
constexpr int EVENT_BATCH = 256;
// Descriptors of other modules that share the set (liveness_add_signal).
constexpr int SIGNALS_MAX = 4;

struct Signal {
  void (*fired)();
};
Signal signals[SIGNALS_MAX];
int signal_count = 0;

// The signal an event belongs to, or nullptr for a watched entry's.
Signal* signal_of(void* data) {
  for (int i = 0; i < signal_count; ++i) {
    if (data == &signals[i]) return &signals[i];
  }
  return nullptr;
}

struct Watches {
  int epoll_fd = -1;
  size_t watched = 0;
  std::unordered_set<ProcessEntry*> unwatched;  // tested with kill on every sweep
  std::vector<ProcessEntry*> added;             // joined since the last sweep
};

Watches& watches() {
  static Watches w;
  return w;
}

// True when descriptor fd leaves WATCH_RESERVE descriptors free below the
// limit. Descriptors are handed out lowest first, so every one below fd is
// in use.
bool leaves_reserve(int fd) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(fd) + WATCH_RESERVE < limit.rlim_cur;
}

// A pidfd for pid, as a process or, for a thread id, as a thread; -1 when
// it cannot be watched.
int open_pidfd(int32_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A thread id that is not its group's leader is refused as a process.
  if (fd < 0 && (errno == EINVAL || errno == ENOENT)) {
    fd = static_cast<int>(syscall(SYS_pidfd_open, pid, PIDFD_THREAD_FLAG));
  }
  return fd;
}

// The set, made on first use; false when it cannot be made.
bool have_set(Watches& w) {
  if (w.epoll_fd < 0) w.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return w.epoll_fd >= 0;
}

// Starts watching entry; false when its process cannot be watched (pid 0
// or below, no pidfd support, no descriptor left outside the reserve).
bool watch(Watches& w, ProcessEntry* entry) {
  PidSlot* slot = pid_index_find(entry->pid);
  if (entry->pid <= 0 || slot == nullptr) return false;
  if (!have_set(w)) return false;
  int fd = open_pidfd(entry->pid);
  if (fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = entry;
  if (!leaves_reserve(fd) || epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return false;
  }
  slot->watch_fd = fd;
  ++w.watched;
  return true;
}

void unwatch(Watches& w, ProcessEntry* entry) {
  PidSlot* slot = pid_index_find(entry->pid);
  if (slot != nullptr && slot->watch_fd >= 0) {
    close(slot->watch_fd);  // also takes it out of the epoll set
    slot->watch_fd = -1;
    --w.watched;
  }
  w.unwatched.erase(entry);
}

// Tests entry, which may have ended, and frees it when it has.
void judge(Watches& w, ProcessEntry* entry, int32_t keep_pid) {
  if (entry->pid == keep_pid) return;
  if (!process_alive(entry->pid)) {
    proc_free(entry);
    return;
  }
  // Still there (a zombie, or the pid now names another process): watch
  // whatever process the pid names now.
  if (w.unwatched.count(entry) == 0) {
    unwatch(w, entry);
    if (!watch(w, entry)) w.unwatched.insert(entry);
  }
}

}  // namespace

bool process_alive(int32_t pid) { return kill(pid, 0) == 0; }

void liveness_added(ProcessEntry* entry) { watches().added.push_back(entry); }

void liveness_forget(ProcessEntry* entry) {
  Watches& w = watches();
  unwatch(w, entry);
  for (ProcessEntry*& added : w.added) {
    if (added == entry) added = nullptr;
  }
}

void liveness_drop_ended(int32_t keep_pid) {
  Watches& w = watches();
  static std::vector<ProcessEntry*> added;
  static std::vector<ProcessEntry*> unwatched;
  added.swap(w.added);
  w.added.clear();
  for (ProcessEntry* entry : added) {
    if (entry != nullptr && !watch(w, entry)) w.unwatched.insert(entry);
  }
  unwatched.assign(w.unwatched.begin(), w.unwatched.end());
  for (ProcessEntry* entry : unwatched) judge(w, entry, keep_pid);
  if (w.epoll_fd < 0) return;
  // The watches that fired, a batch at a time, each judged before the next
  // wait: a batch of fixed size keeps the memory small, and the bound on
  // batches keeps zombies, which fire again once watched anew, from
  // holding the sweep.
  epoll_event events[EVENT_BATCH];
  bool all_seen = false;
  for (size_t batches = w.watched / EVENT_BATCH + 1; batches > 0 && !all_seen; --batches) {
    int n = epoll_wait(w.epoll_fd, events, EVENT_BATCH, 0);
    if (n < 0) break;
    all_seen = n < EVENT_BATCH;
    for (int i = 0; i < n; ++i) {
      if (Signal* signal = signal_of(events[i].data.ptr)) {
        signal->fired();
      } else {
        judge(w, static_cast<ProcessEntry*>(events[i].data.ptr), keep_pid);
      }
    }
  }
  // Events left in the set may hold a signal's: it counts as fired.
  if (!all_seen) {
    for (int i = 0; i < signal_count; ++i) signals[i].fired();
  }
}

bool liveness_add_signal(int fd, uint32_t events, void (*fired)()) {
  Watches& w = watches();
  if (signal_count == SIGNALS_MAX || !have_set(w) || !leaves_reserve(fd)) return false;
  Signal* signal = &signals[signal_count];
  signal->fired = fired;
  epoll_event event{};
  event.events = events;
  event.data.ptr = signal;
  if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  ++signal_count;
  return true;
}

LivenessCounts liveness_counts() {
  const Watches& w = watches();
  return {w.watched, w.unwatched.size()};
}
