// The daemon under a limit on file size (prlimit --fsize): it says so at
// the start, and an add that would pass the limit fails with its reply,
// is taken back whole, and the daemon serves on.
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "tests/integration/durability.h"
#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"

namespace {

using namespace durability;

constexpr rlim_t LIMIT = 4000;

// In the child that runs the program: what prlimit --fsize=4000 sets.
void limit_file_size() {
  rlimit limit{LIMIT, LIMIT};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
}

class FileSizeLimitTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

TEST_F(FileSizeLimitTest, StartWarnsAndAnAddPastTheLimitFailsWholeWhileTheDaemonServesOn) {
  tool::How how;
  how.program = VIMU_DAEMON_PATH;
  how.in_child = limit_file_size;
  tool::Run started = tool::run({}, how);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(tool::has(started.err, "vimumngdaemon: warning: the limit on file size is 4000 bytes")) << started.err;
  EXPECT_EQ(started.out, "");
  pid_t daemon = sandbox::daemon_pid();
  ASSERT_GT(daemon, 0);

  int32_t failed = MNG_OK;
  int added = 0;
  std::string refused;
  for (int i = 0; i < 100 && failed == MNG_OK; ++i) {
    // Long names take several records each, so the file grows fast.
    std::string name = "user-" + std::to_string(i) + std::string(150, 'n');
    failed = result_of(add(name));
    if (failed == MNG_OK) ++added;
    else refused = name;
  }
  ASSERT_NE(failed, MNG_OK) << "no add reached the limit";
  EXPECT_EQ(failed, MNG_ERR_WRITE) << name_of(failed);
  EXPECT_GT(added, 0);
  EXPECT_EQ(sandbox::daemon_pid(), daemon) << "the daemon did not survive the write past the limit";
  EXPECT_EQ(result_of(info()), MNG_OK);

  // Taken back whole: the register is sound, the refused user has neither
  // a record nor a directory, and no stray is left.
  ToolRun check = run_ctl({"check"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_FALSE(tool::has(check.output, "stray")) << check.output;
  int status = -1;
  std::set<std::string> users = listed_users(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(users.size(), static_cast<size_t>(added));
  EXPECT_EQ(users.count(refused), 0u);
  struct stat st;
  EXPECT_NE(lstat(user_dir(refused).c_str(), &st), 0) << "the refused user's directory was left";
  EXPECT_TRUE(leftovers(USERS).empty());
  // A delete makes room again, and the next add works.
  EXPECT_EQ(result_of(del("user-0" + std::string(150, 'n'))), MNG_OK);
  EXPECT_EQ(result_of(add("after")), MNG_OK);
}

TEST_F(FileSizeLimitTest, StartByTheToolPassesTheWarningOn) {
  tool::How how;
  how.in_child = limit_file_size;
  tool::Run started = tool::run({"start"}, how);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out.rfind("started vimumngdaemon (pid ", 0), 0u) << started.out;
  EXPECT_TRUE(tool::has(started.err, "vimumngdaemon: warning: the limit on file size is 4000 bytes")) << started.err;
}

}  // namespace
