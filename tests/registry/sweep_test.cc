// The sweep after each request: processes that have gone leave the
// registry and the pid list file, the caller never does.
#include <unistd.h>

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

}  // namespace
