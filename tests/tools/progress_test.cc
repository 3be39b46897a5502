// The progress line of long runs: on a terminal only, for long runs only,
// and erased before the run's own words.
#include "tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"

namespace {

// What Progress writes to standard error when that is a terminal (or not)
// for a run over users users.
std::string shown(bool terminal, size_t users) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  UniqueFd pipe_read;
  UniqueFd pipe_write;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  pipe_read.reset(pipe_fds[0]);
  pipe_write.reset(pipe_fds[1]);
  fflush(stderr);
  UniqueFd saved(dup(STDERR_FILENO));
  dup2(terminal ? slave_fd.get() : pipe_write.get(), STDERR_FILENO);
  {
    Progress progress("check", users);
    progress.step("reading");
    progress.step("judging");
  }
  fflush(stderr);
  dup2(saved.get(), STDERR_FILENO);
  slave_fd.reset();
  pipe_write.reset();
  int from = terminal ? master_fd.get() : pipe_read.get();
  fcntl(from, F_SETFL, O_NONBLOCK);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(ProgressTest, ShowsItsStepsOnATerminalForLongRunsOnly) {
  EXPECT_EQ(shown(true, PROGRESS_MIN_USERS), "\r\033[Kcheck: reading...\r\033[Kcheck: judging...\r\033[K");
  EXPECT_EQ(shown(true, PROGRESS_MIN_USERS - 1), "");
  EXPECT_EQ(shown(false, PROGRESS_MIN_USERS), "");
}

}  // namespace
