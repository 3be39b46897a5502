// A test that cannot have its sandbox: outside CI it skips, with its name
// and the reason in the skip log, under CI=true it fails, with the reason
// either way, so CI cannot pass with the tests that need the sandbox left
// out.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"

namespace {

// From here on unshare fails in this process with EPERM, as on a machine
// where no namespace can be made.
bool forbid_namespaces() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The fixture's SetUp, run by hand.
class Probe : public SandboxTest {
 public:
  void TestBody() override {}
  void set_up() { SetUp(); }
};

enum Verdict { RAN = 0, FAILED = 1, SKIPPED = 2, NOT_FORBIDDEN = 3 };

struct Outcome {
  int verdict = -1;
  std::string message;  // of the last result SetUp recorded
  std::string skip_log;  // what it wrote to the skip log
};

// Runs the fixture's SetUp in a child where namespaces are forbidden, with
// CI set to ci (unset when null). The child's results stay its own.
Outcome set_up_without_namespaces(const char* ci) {
  Outcome outcome;
  const std::string skip_log = make_temp_dir();
  if (skip_log.empty()) return outcome;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return outcome;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (!forbid_namespaces()) _exit(NOT_FORBIDDEN);
    if (ci != nullptr) {
      setenv("CI", ci, 1);
    } else {
      unsetenv("CI");
    }
    setenv("VIMU_SKIP_LOG", (skip_log + "/log").c_str(), 1);
    // What gtest prints of the child's results would read as the test's own.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    Probe probe;
    probe.set_up();
    if (result->total_part_count() == before) _exit(RAN);
    const ::testing::TestPartResult& last = result->GetTestPartResult(result->total_part_count() - 1);
    (void)!write(fds[1], last.message(), strlen(last.message()));
    _exit(last.fatally_failed() ? FAILED : last.skipped() ? SKIPPED : RAN);
  }
  close(fds[1]);
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) outcome.message.append(buffer, n);
  close(fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.verdict = WEXITSTATUS(status);
  }
  outcome.skip_log = read_file(skip_log + "/log");
  remove_tree(skip_log);
  return outcome;
}

TEST(SandboxUnavailable, SkipsOutsideCiAndFailsUnderCi) {
  struct Case {
    const char* ci;  // null: unset
    Verdict verdict;
  };
  const Case cases[] = {{"true", FAILED}, {nullptr, SKIPPED}, {"false", SKIPPED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("CI=") + (c.ci != nullptr ? c.ci : "(unset)"));
    Outcome outcome = set_up_without_namespaces(c.ci);
    ASSERT_NE(outcome.verdict, NOT_FORBIDDEN) << "cannot forbid namespaces here";
    EXPECT_EQ(outcome.verdict, c.verdict) << outcome.message;
    EXPECT_NE(outcome.message.find("no sandbox: "), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find(strerror(EPERM)), std::string::npos) << outcome.message;
    const std::string logged = "SandboxUnavailable.SkipsOutsideCiAndFailsUnderCi: no sandbox: ";
    if (c.verdict == SKIPPED) {
      EXPECT_EQ(outcome.skip_log.substr(0, logged.size()), logged) << outcome.skip_log;
    } else {
      EXPECT_EQ(outcome.skip_log, "");
    }
  }
}

}  // namespace
