// Skips the running test and says why in the skip log: one line
// "Suite.Test: why" appended to the file VIMU_SKIP_LOG names, when it is
// set (scripts/test.sh sets it, prints the lines at its end and, under
// CI=true, fails the run for them).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace skip_log {

// Appends the running test's line; one write, so parallel tests do not mix.
inline void note(const std::string& why) {
  const char* path = getenv("VIMU_SKIP_LOG");
  if (path == nullptr || *path == '\0') return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string line = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
  line += ": " + why + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace skip_log

// GTEST_SKIP with the reason also in the skip log.
#define VIMU_SKIP(why)                  \
  do {                                  \
    const std::string vimu_why_ = (why); \
    ::skip_log::note(vimu_why_);        \
    GTEST_SKIP() << vimu_why_;          \
  } while (0)
