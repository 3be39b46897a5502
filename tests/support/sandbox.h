// The sandbox every integration test runs in: a private mount namespace of
// the test process with fresh tmpfs mounts on /run (and so
// /var/run/vimuserver), /var/opt and /opt, so the daemon runs with its
// real fixed paths and nothing on the host is touched. As root it uses a
// plain mount namespace; otherwise a user namespace mapping the caller to
// root, where the kernel allows one. The test process becomes a child
// subreaper, so the forked daemon is its child and can be waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/skip_log.h"

namespace sandbox {

// Enters a fresh sandbox; false with the reason when it cannot.
bool enter(std::string* why);
// True when the test process is root of the host (owners can be changed).
bool real_root();
// True under CI=true, as CI runs the suite.
bool under_ci();
// For a test that cannot run here for want of root of the host or of a
// namespace: skips it with why, or under CI=true fails it with why. CI runs
// as root where the sandbox can be made, so a test that cannot run there
// would hide a fault behind a pass. The caller returns at once:
//   if (!sandbox::real_root()) return sandbox::skip_or_fail("needs ...");
void skip_or_fail(const std::string& why);

// Installs the system directory, the shared originals and system
// dictionaries (the samples of dist/share) under the fixed paths.
void install_fixture_tree();
// Replaces /etc/passwd and /etc/group for this sandbox (bind mounts).
void set_accounts(const std::string& passwd, const std::string& group);

struct StartResult {
  int status = -1;       // exit status of the starter, -1 when it did not exit
  std::string output;    // what the starter and daemon printed
};

// Runs the daemon binary (as uid when uid is not -1) and waits for the
// starter to exit; what both processes print goes to output_path.
StartResult start_daemon(uid_t uid = static_cast<uid_t>(-1),
                         const std::string& output_path = "/run/vimu-sandbox-output");
// As start_daemon, as root, with the daemon run by the program and
// arguments of wrapper (a memory checker, say) in front of it.
StartResult start_daemon_under(const std::vector<std::string>& wrapper,
                               const std::string& output_path = "/run/vimu-sandbox-output");
// Starts the daemon and fails the test unless it serves.
void start_serving();
// Pid of the process holding the running lock, or -1.
pid_t daemon_pid();
// Sends REQ_STOP and waits up to timeout_ms for the daemon to exit; its
// exit status, or -1 (it is then killed).
int stop_daemon(int timeout_ms = 5000);
// Kills the serving daemon with SIGKILL and reaps it.
void kill_daemon();
// Reaps a daemon that exited; its status, or -1 while it still runs.
int wait_daemon(pid_t pid, int timeout_ms);

}  // namespace sandbox

// Fixture: enters a fresh sandbox, or skips or fails the test as
// skip_or_fail does; stops any daemon left running at the end.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // True when a SetUp must go no further: no sandbox (the test skips or
  // fails) or a failed assertion. Outside the sandbox every fixed path is
  // the host's own.
  static bool stopped() { return IsSkipped() || HasFatalFailure(); }

 private:
  bool entered_ = false;
};

// Fixture: a sandbox with the sample shared files installed and a serving
// daemon.
class ServingTest : public SandboxTest {
 protected:
  void SetUp() override;
};
