#include "registry/liveness.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "registry/proc.h"

namespace {

struct Watches {
  int epoll_fd = -1;
  std::unordered_map<ProcessEntry*, int> pidfds;   // watched entries
  std::unordered_set<ProcessEntry*> unwatched;     // tested with kill on every sweep
  std::vector<ProcessEntry*> added;                // joined since the last sweep
};

Watches& watches() {
  static Watches w;
  return w;
}

// Starts watching entry; false when its process cannot be watched (pid 0
// or below, no pidfd support, no descriptor left).
bool watch(Watches& w, ProcessEntry* entry) {
  if (entry->pid <= 0) return false;
  if (w.epoll_fd < 0) w.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (w.epoll_fd < 0) return false;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, entry->pid, 0));
  if (fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = entry;
  if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return false;
  }
  w.pidfds[entry] = fd;
  return true;
}

void unwatch(Watches& w, ProcessEntry* entry) {
  auto it = w.pidfds.find(entry);
  if (it != w.pidfds.end()) {
    close(it->second);  // also takes it out of the epoll set
    w.pidfds.erase(it);
  }
  w.unwatched.erase(entry);
}

// The entries that may have ended, into out: those whose watch fired and
// those that are not watched. The buffers are kept between sweeps, so a
// request allocates nothing here.
void candidates(Watches& w, std::vector<ProcessEntry*>* out) {
  static std::vector<epoll_event> events;
  out->assign(w.unwatched.begin(), w.unwatched.end());
  if (w.epoll_fd < 0 || w.pidfds.empty()) return;
  if (events.size() < w.pidfds.size()) events.resize(w.pidfds.size());
  int n = epoll_wait(w.epoll_fd, events.data(), static_cast<int>(w.pidfds.size()), 0);
  for (int i = 0; i < n; ++i) out->push_back(static_cast<ProcessEntry*>(events[i].data.ptr));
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
  static std::vector<ProcessEntry*> maybe_ended;
  added.swap(w.added);
  w.added.clear();
  for (ProcessEntry* entry : added) {
    if (entry != nullptr && !watch(w, entry)) w.unwatched.insert(entry);
  }
  candidates(w, &maybe_ended);
  for (ProcessEntry* entry : maybe_ended) {
    if (entry->pid == keep_pid) continue;
    if (!process_alive(entry->pid)) {
      proc_free(entry);
      continue;
    }
    // Still there (a zombie, or the pid now names another process): watch
    // whatever process the pid names now.
    if (w.pidfds.count(entry)) {
      unwatch(w, entry);
      if (!watch(w, entry)) w.unwatched.insert(entry);
    }
  }
}
