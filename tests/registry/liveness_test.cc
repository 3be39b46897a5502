// How registered processes are watched: never with the last descriptors
// below the limit, and thread ids as threads.
#include "registry/liveness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/pid_index.h"
#include "registry/proc.h"
#include "tests/registry/fixture.h"

namespace {

using LivenessTest = RegistrySandbox;

// The soft limit on descriptors, put back on destruction.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_;
  bool ok_ = false;
};

TEST_F(LivenessTest, WatchesLeaveTheReserveFree) {
  std::vector<std::unique_ptr<LiveChild>> children;
  for (int i = 0; i < 30; ++i) children.push_back(std::make_unique<LiveChild>());
  // Room for ten watches above the descriptors open now.
  const int lowest_free = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  SoftLimit limit(static_cast<rlim_t>(lowest_free + WATCH_RESERVE + 10 + 1));
  ASSERT_TRUE(limit.ok());

  for (const auto& child : children) ASSERT_NE(proc_find(child->pid(), 1, nullptr), nullptr);
  proc_sweep(getpid(), 0);
  LivenessCounts counts = liveness_counts();
  EXPECT_EQ(counts.watched + counts.unwatched, children.size());
  EXPECT_LE(counts.watched, 11u);
  EXPECT_GE(counts.unwatched, 19u) << "watched beyond the reserve";

  // The reserve is still there for the requests.
  std::vector<int> reserve;
  for (int i = 0; i < WATCH_RESERVE - 1; ++i) {
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << "descriptor " << i << " of the reserve";
    if (fd >= 0) reserve.push_back(fd);
  }
  for (int fd : reserve) close(fd);

  // Watched or not, a process that ends leaves at the next sweep.
  children.clear();
  proc_sweep(getpid(), 0);
  EXPECT_EQ(registered_pids(), std::vector<int32_t>{});
  EXPECT_EQ(liveness_counts().watched, 0u);
}

TEST_F(LivenessTest, ThreadIdsAreWatchedAsThreads) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) usleep(1000);
  });
  while (tid == 0) usleep(1000);
  ASSERT_NE(proc_find(tid, 1, nullptr), nullptr);
  proc_sweep(getpid(), 0);
  LivenessCounts counts = liveness_counts();
  // Kernels before 6.9 cannot watch a thread: it is tested at each sweep.
  utsname uts;
  int major = 0, minor = 0;
  ASSERT_EQ(uname(&uts), 0);
  ASSERT_EQ(sscanf(uts.release, "%d.%d", &major, &minor), 2);
  const bool can_watch_threads = major > 6 || (major == 6 && minor >= 9);
  EXPECT_EQ(counts.watched, can_watch_threads ? 1u : 0u) << uts.release;
  EXPECT_EQ(counts.unwatched, can_watch_threads ? 0u : 1u) << uts.release;
  EXPECT_EQ(registered_pids(), std::vector<int32_t>{tid});

  // join returns when the kernel clears the thread's id word, before the
  // exit reaches the watch and before the id is released: wait for the
  // watch's own report, then sweep until the id is gone, within a bound.
  PidSlot* slot = pid_index_find(tid);
  ASSERT_NE(slot, nullptr);
  const int watch_fd = slot->watch_fd;
  done = true;
  thread.join();
  if (can_watch_threads) {
    ASSERT_GE(watch_fd, 0);
    pollfd report{watch_fd, POLLIN, 0};
    ASSERT_EQ(poll(&report, 1, 10000), 1) << "the watch never reported the thread's exit";
  }
  for (int sweeps = 0; sweeps < 10000 && !registered_pids().empty(); ++sweeps) {
    if (sweeps > 0) usleep(1000);
    proc_sweep(getpid(), 0);
  }
  EXPECT_EQ(registered_pids(), std::vector<int32_t>{});
}

}  // namespace
