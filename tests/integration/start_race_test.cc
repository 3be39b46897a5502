// Starts that race: a starter held (by the power-cut shim's hold, at a
// chosen change it makes in the runtime directory) while something else
// happens, then let go. Another daemon that takes the running lock between
// the starter's probe and its daemon's own try is no failure of the start,
// for the starter or for vimumngctl start; a daemon that cannot take the
// lock at all never tells its starter that it serves.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "daemon/startup.h"
#include "tests/integration/durability.h"
#include "tests/integration/tool_run.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/power_cut_env.h"
#include "tests/support/sandbox.h"

namespace {

const std::string STATE = "/run/vimu-start-race";
const std::string OUTPUT = "/run/vimu-start-race.out";
constexpr char ANOTHER[] = "Error : Another vimumngdaemon might be running.\n";

// A program run with the shim that holds the first process to make change
// number `at` on the runtime file system there, until let_go.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& argv, unsigned long at) {
    remove_tree(STATE);
    make_dirs(STATE, 0700);
    int said[2], go[2];
    if (pipe2(said, O_CLOEXEC) != 0) return;
    UniqueFd said_read(said[0]);
    UniqueFd said_write(said[1]);
    if (pipe2(go, O_CLOEXEC) != 0) return;
    UniqueFd go_read(go[0]);
    go_ = UniqueFd(go[1]);
    child_ = fork();
    if (child_ == 0) {
      // Both kept open across the exec; the go end that writes is not.
      int said_fd = dup(said_write.get());
      int go_fd = dup(go_read.get());
      int out = open(OUTPUT.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (said_fd < 0 || go_fd < 0 || out < 0) _exit(126);
      dup2(out, 1);
      dup2(out, 2);
      setenv("LD_PRELOAD", VIMU_POWER_CUT_SHIM_PATH, 1);
      setenv(POWER_CUT_STATE_ENV, STATE.c_str(), 1);
      setenv(POWER_CUT_ROOT_ENV, "/run", 1);
      setenv(POWER_CUT_AT_ENV, std::to_string(at).c_str(), 1);
      setenv(POWER_CUT_HOLD_ENV, (std::to_string(said_fd) + "," + std::to_string(go_fd)).c_str(), 1);
      const char* options = getenv("ASAN_OPTIONS");
      std::string asan = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    said_write.reset();
    HangGuard guard("the run held at change " + std::to_string(at));
    // The held process says its pid (the daemon it may fork keeps the pipe
    // open: with no change to hold at, nothing is read).
    if (at == 0 || read(said_read.get(), &held_, sizeof held_) != static_cast<ssize_t>(sizeof held_)) held_ = -1;
  }
  ~HeldRun() {
    go_.reset();
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // The process held, or -1 when none made that many changes.
  pid_t held() const { return held_; }
  // Lets the held process go on; the exit status of the program run.
  int let_go() {
    go_.reset();
    held_ = -1;
    int status = 0;
    pid_t reaped = child_ > 0 ? waitpid(child_, &status, 0) : -1;
    child_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What the program and its children printed.
  static std::string output() { return read_file(OUTPUT); }
  // The calls the shim counted, one line each.
  static std::string steps() { return read_file(STATE + "/steps"); }

 private:
  pid_t child_ = -1;
  pid_t held_ = -1;
  UniqueFd go_;  // closed to let the held process go on
};

class StartRaceTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

// The changes a start makes in a fresh runtime directory, all the
// starter's, the last of them after its probe of the running lock and
// before it forks the daemon; the runtime directory is then fresh again.
unsigned long starter_steps() {
  HeldRun run({VIMU_DAEMON_PATH}, 0);
  EXPECT_EQ(run.let_go(), 0) << HeldRun::output();
  const pid_t daemon = sandbox::daemon_pid();
  EXPECT_GT(daemon, 0) << HeldRun::output();
  EXPECT_EQ(sandbox::stop_daemon(), 0);
  remove_tree(RUN_DIR);
  // Lines "N PID CALL": the starter's are the first ones, up to the
  // daemon's own (its stop removes the socket).
  std::istringstream lines(HeldRun::steps());
  unsigned long last = 0;
  long starter = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long n = 0;
    long pid = 0;
    if (sscanf(line.c_str(), "%lu %ld", &n, &pid) != 2) break;
    if (starter == 0) starter = pid;
    if (pid != starter) break;
    last = n;
  }
  EXPECT_NE(starter, static_cast<long>(daemon)) << HeldRun::steps();
  return last;
}

// The running lock taken by this process while the starter is held after
// its probe: the forked daemon finds another holding it and ends, and the
// start says so as a start beside a running daemon does, with success.
TEST_F(StartRaceTest, LockTakenAfterTheProbeIsAnotherDaemonNotAFailure) {
  const unsigned long last = starter_steps();
  ASSERT_GT(last, 0u);
  HeldRun run({VIMU_DAEMON_PATH}, last);
  ASSERT_GT(run.held(), 0) << HeldRun::steps();
  UniqueFd lock(open(RUN_LOCK_PATH, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock) << strerror(errno);
  ASSERT_TRUE(file_lock(lock.get())) << "the held starter holds the running lock";
  EXPECT_EQ(run.let_go(), 0) << HeldRun::output();
  EXPECT_EQ(HeldRun::output(), ANOTHER);
  EXPECT_FALSE(path_exists(durability::SOCKET)) << "the socket made for the daemon was left";
}

// The running lock file made unusable while the starter is held: the
// forked daemon cannot take the lock, says why, and the start fails with
// its own status; nothing serves.
TEST_F(StartRaceTest, DaemonThatCannotTakeTheLockFailsTheStart) {
  const unsigned long last = starter_steps();
  ASSERT_GT(last, 0u);
  HeldRun run({VIMU_DAEMON_PATH}, last);
  ASSERT_GT(run.held(), 0) << HeldRun::steps();
  ASSERT_EQ(unlink(RUN_LOCK_PATH), 0) << strerror(errno);
  ASSERT_EQ(mkdir(RUN_LOCK_PATH, 0700), 0) << strerror(errno);
  EXPECT_EQ(run.let_go(), START_NO_LOCK) << HeldRun::output();
  EXPECT_TRUE(tool::has(HeldRun::output(), std::string("vimumngdaemon: cannot open the running lock file ") +
                                               RUN_LOCK_PATH))
      << HeldRun::output();
  EXPECT_EQ(sandbox::daemon_pid(), -1);
  EXPECT_FALSE(path_exists(durability::SOCKET)) << "the socket made for the daemon was left";
  tool::Run status = tool::run({"status"});
  EXPECT_NE(status.status, 0) << status.out;
  // A daemon that serves without the lock is out of the sandbox's reach.
  size_t at = status.out.find("(pid ");
  if (status.status == 0 && at != std::string::npos) {
    pid_t lockless = static_cast<pid_t>(atol(status.out.c_str() + at + 5));
    if (lockless > 0) kill(lockless, SIGKILL);
    if (lockless > 0) waitpid(lockless, nullptr, 0);
  }
}

// vimumngctl start whose starter is held before its first change while
// another start makes a daemon that serves: the held starter then finds
// it, and the tool reports the daemon that runs, with success.
TEST_F(StartRaceTest, ToolStartBesideADaemonStartedMeanwhileSaysItRuns) {
  HeldRun run({tool::PROGRAM, "start"}, 1);
  ASSERT_GT(run.held(), 0) << HeldRun::steps();
  sandbox::StartResult other = sandbox::start_daemon();
  ASSERT_EQ(other.status, 0) << other.output;
  const pid_t daemon = sandbox::daemon_pid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(run.let_go(), 0) << HeldRun::output();
  EXPECT_EQ(HeldRun::output(), "vimumngdaemon is already running (pid " + std::to_string(daemon) + ")\n");
  EXPECT_EQ(sandbox::daemon_pid(), daemon);
}

}  // namespace
