// The sweep after each request: processes that have gone leave the
// registry and the pid list file, the caller never does.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "registry/proc.h"
#include "tests/registry/fixture.h"

namespace {

using Pids = std::vector<int32_t>;

using SweepTest = RegistrySandbox;

TEST_F(SweepTest, DropsDeadProcessesButNeverTheCaller) {
  const int32_t gone = dead_pid();
  const int32_t caller = dead_pid();
  const int32_t self = getpid();
  for (int32_t pid : {gone, self, 0, caller}) {
    ASSERT_EQ(proc_add_name(pid, "taro"), MNG_OK);
    ASSERT_TRUE(write_file(wait_path(pid), ""));
  }

  EXPECT_EQ(proc_sweep(caller, 0), MNG_OK);

  // Signal 0 to pid 0 goes to our own process group, so pid 0 stays.
  EXPECT_EQ(registered_pids(), (Pids{self, 0, caller}));
  EXPECT_FALSE(path_exists(wait_path(gone)));
  for (int32_t pid : {self, 0, caller}) EXPECT_TRUE(path_exists(wait_path(pid))) << pid;
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self, 0, caller}));
}

// The sweep that follows another within one request: what ended since
// still leaves registry and file, but a registry unchanged since the last
// save leaves the file to the next request's sweep, which mends it.
TEST_F(SweepTest, SweepAgainDropsWhatEndedSinceAndLeavesTheFileCheckToTheNext) {
  const int32_t self = getpid();
  std::optional<LiveChild> child(std::in_place);
  const int32_t other = child->pid();
  for (int32_t pid : {self, other}) ASSERT_EQ(proc_add_name(pid, "taro"), MNG_OK);
  ASSERT_EQ(proc_sweep(self, 0), MNG_OK);
  ASSERT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self, other}));

  child.reset();  // killed and reaped
  EXPECT_EQ(proc_sweep_again(self), MNG_OK);
  EXPECT_EQ(registered_pids(), (Pids{self}));
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self}));

  ASSERT_TRUE(write_file(PROC_LIST_PATH, "xy"));
  EXPECT_EQ(proc_sweep_again(self), MNG_OK);
  EXPECT_EQ(read_file(PROC_LIST_PATH), "xy");
  EXPECT_EQ(proc_sweep(self, 0), MNG_OK);
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self}));
}

// Between requests the sweep does not look the file up while nothing has
// stirred in its directory or the mount table: every way another hand can
// change what the path names must still be mended by the next sweep, and
// one that touches only a neighbour must not make it write.
TEST_F(SweepTest, NextSweepMendsWhatOthersDidToTheFile) {
  const int32_t self = getpid();
  ASSERT_EQ(proc_add_name(self, "taro"), MNG_OK);
  ASSERT_EQ(proc_sweep(self, 0), MNG_OK);
  const std::string saved = be32_bytes({self});
  ASSERT_EQ(read_file(PROC_LIST_PATH), saved);

  struct stat before;
  ASSERT_EQ(stat(PROC_LIST_PATH, &before), 0);
  ASSERT_TRUE(write_file(std::string(RUN_DIR) + "/neighbour", ""));
  EXPECT_EQ(proc_sweep(self, 0), MNG_OK);
  struct stat after;
  ASSERT_EQ(stat(PROC_LIST_PATH, &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "rewritten for a neighbour";

  const std::string other = std::string(RUN_DIR) + "/other";
  const std::string aside = std::string(RUN_DIR) + ".aside";
  const std::pair<const char*, std::function<void()>> meddles[] = {
      {"shorter", [] { ASSERT_TRUE(write_file(PROC_LIST_PATH, "xy")); }},
      {"same length in place", [&] { ASSERT_TRUE(write_file(PROC_LIST_PATH, be32_bytes({self + 1}))); }},
      {"removed", [] { ASSERT_EQ(unlink(PROC_LIST_PATH), 0); }},
      {"renamed over",
       [&] {
         ASSERT_TRUE(write_file(other, be32_bytes({5})));
         ASSERT_EQ(rename(other.c_str(), PROC_LIST_PATH), 0);
       }},
      {"directory moved aside and made anew",
       [&] {
         ASSERT_EQ(rename(RUN_DIR, aside.c_str()), 0);
         ASSERT_TRUE(make_dirs(RUN_DIR, 0700));
       }},
      {"in place in the new directory", [] { ASSERT_TRUE(write_file(PROC_LIST_PATH, "xyzw")); }},
      {"a mount on the directory", [] { ASSERT_EQ(mount("tmpfs", RUN_DIR, "tmpfs", 0, "mode=0700"), 0); }},
      {"the mount gone", [] { ASSERT_EQ(umount(RUN_DIR), 0); }},
  };
  for (const auto& [what, meddle] : meddles) {
    SCOPED_TRACE(what);
    meddle();
    EXPECT_EQ(proc_sweep(self, 0), MNG_OK);
    EXPECT_EQ(read_file(PROC_LIST_PATH), saved);
  }
}

}  // namespace
