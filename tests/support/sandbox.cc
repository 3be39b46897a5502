#include "tests/support/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/file_lock.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/private_mounts.h"
#include "vimu/protocol.h"

namespace sandbox {
namespace {

constexpr char ETC_DIR[] = "/run/vimu-sandbox-etc";
constexpr char RUN_LOCK[] = "/var/run/vimuserver/cvimumngdaemonx.dat";

bool host_root = false;

// The pid holding the running lock, or -1; async-signal-safe.
pid_t lock_holder() { return file_lock_holder(RUN_LOCK); }

// A hung test ends at once: the daemon it started goes with it.
void kill_daemon_on_hang() {
  pid_t pid = lock_holder();
  if (pid > 0) kill(pid, SIGKILL);
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

bool enter(std::string* why) {
  // Taken before the first namespace: inside one, everyone looks like root.
  static const bool root_of_host = geteuid() == 0;
  host_root = root_of_host;
  if (!enter_private_mounts(why)) return false;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  return true;
}

bool real_root() { return host_root; }

bool under_ci() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

void skip_or_fail(const std::string& why) {
  if (under_ci()) GTEST_FAIL() << why << " (under CI=true this is a failure, not a skip)";
  VIMU_SKIP(why);
}

void install_fixture_tree() { install_samples(std::string(VIMU_SOURCE_DIR) + "/dist/share"); }

void set_accounts(const std::string& passwd, const std::string& group) {
  make_dirs(ETC_DIR);
  const std::string dir = ETC_DIR;
  // Only the files: no other source may add accounts such as "nobody".
  write_file(dir + "/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
  write_file(dir + "/passwd", passwd);
  write_file(dir + "/group", group);
  for (const char* name : {"nsswitch.conf", "passwd", "group"}) {
    std::string from = dir + "/" + name;
    std::string to = std::string("/etc/") + name;
    mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
  }
}

namespace {

// Runs program with argv (the daemon last) as uid when uid is not -1, and
// waits for it to exit.
StartResult run_starter(const std::string& program, std::vector<std::string> argv, uid_t uid,
                        const std::string& output_path) {
  StartResult result;
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = fork();
  if (child == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (uid != static_cast<uid_t>(-1)) {
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(127);
    }
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(out);
  if (child < 0) return result;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.output = read_file(output_path);
  return result;
}

}  // namespace

StartResult start_daemon(uid_t uid, const std::string& output_path) {
  // Another user may not reach the build tree (a private checkout), so it
  // runs a copy of the daemon in the sandbox's own /run.
  std::string program = VIMU_DAEMON_PATH;
  if (uid != static_cast<uid_t>(-1)) {
    program = "/run/vimu-sandbox-daemon";
    if (!write_file(program, read_file(VIMU_DAEMON_PATH), 0755)) return StartResult{};
  }
  return run_starter(program, {"vimumngdaemon"}, uid, output_path);
}

StartResult start_daemon_under(const std::vector<std::string>& wrapper, const std::string& output_path) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(VIMU_DAEMON_PATH);
  return run_starter(wrapper.at(0), argv, static_cast<uid_t>(-1), output_path);
}

void start_serving() {
  StartResult started = start_daemon();
  ASSERT_EQ(started.status, 0) << started.output;
  ASSERT_GT(daemon_pid(), 0) << "no daemon holds the running lock: " << started.output;
}

pid_t daemon_pid() { return lock_holder(); }

int wait_daemon(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno == ECHILD) return kill(pid, 0) == 0 ? -1 : 0;
    sleep_ms(10);
  }
  return -1;
}

int stop_daemon(int timeout_ms) {
  pid_t pid = daemon_pid();
  exchange(frame(REQ_STOP, getpid()), "/var/run/vimuserver/vimuusermanagedaemon", 1000);
  if (pid <= 0) return -1;
  int status = wait_daemon(pid, timeout_ms);
  if (status < 0) {
    kill(pid, SIGKILL);
    wait_daemon(pid, 1000);
  }
  return status;
}

void kill_daemon() {
  pid_t pid = daemon_pid();
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  wait_daemon(pid, 2000);
}

}  // namespace sandbox

void SandboxTest::SetUp() {
  std::string why;
  if (!sandbox::enter(&why)) return sandbox::skip_or_fail("no sandbox: " + why);
  entered_ = true;
  HangGuard::on_hang = sandbox::kill_daemon_on_hang;
}

void SandboxTest::TearDown() {
  // Without the sandbox the lock and the socket would be the host's.
  if (!entered_) return;
  if (sandbox::daemon_pid() > 0) sandbox::stop_daemon(2000);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void ServingTest::SetUp() {
  SandboxTest::SetUp();
  if (stopped()) return;
  sandbox::install_fixture_tree();
  sandbox::start_serving();
}
