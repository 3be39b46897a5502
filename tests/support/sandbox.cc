#include "tests/support/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "vimu/protocol.h"

namespace sandbox {
namespace {

constexpr char ETC_DIR[] = "/run/vimu-sandbox-etc";
constexpr char RUN_LOCK[] = "/var/run/vimuserver/cvimumngdaemonx.dat";

bool host_root = false;

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool fresh_tmpfs(const char* where, std::string* why) {
  if (mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    *why = std::string("cannot mount a tmpfs on ") + where + ": " + strerror(errno);
    return false;
  }
  return true;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void copy_tree_files(const std::string& from, const std::string& to) {
  make_dirs(to);
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    write_file(to + "/" + name, read_file(from + "/" + name), 0644);
  }
  closedir(d);
}

}  // namespace

bool enter(std::string* why) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Taken before the first namespace: inside one, everyone looks like root.
  static const bool root_of_host = uid == 0;
  host_root = root_of_host;
  if (host_root) {
    if (unshare(CLONE_NEWNS) != 0) {
      *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return false;
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *why = std::string("no user namespace for a non-root run: ") + strerror(errno);
      return false;
    }
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *why = "cannot map the caller to root in a user namespace";
      return false;
    }
  }
  // Nothing mounted from here on may reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make mounts private: ") + strerror(errno);
    return false;
  }
  if (!fresh_tmpfs("/run", why) || !fresh_tmpfs("/var/opt", why) || !fresh_tmpfs("/opt", why)) {
    return false;
  }
  char resolved[PATH_MAX];
  if (realpath("/var/run", resolved) != nullptr && strcmp(resolved, "/run") != 0 &&
      !fresh_tmpfs("/var/run", why)) {
    return false;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  return true;
}

bool real_root() { return host_root; }

void install_fixture_tree() {
  make_dirs("/var/opt/vimuzo/system");
  std::string share = std::string(VIMU_SOURCE_DIR) + "/dist/share";
  copy_tree_files(share + "/original", "/opt/vimuzo/share/original");
  copy_tree_files(share + "/systemdic", "/opt/vimuzo/share/systemdic");
}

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

StartResult start_daemon(uid_t uid, const std::string& output_path) {
  StartResult result;
  int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = fork();
  if (child == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (uid != static_cast<uid_t>(-1)) {
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(127);
    }
    execl(VIMU_DAEMON_PATH, "vimumngdaemon", static_cast<char*>(nullptr));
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

void start_serving() {
  StartResult started = start_daemon();
  ASSERT_EQ(started.status, 0) << started.output;
  ASSERT_GT(daemon_pid(), 0) << "no daemon holds the running lock: " << started.output;
}

pid_t daemon_pid() {
  int fd = open(RUN_LOCK, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  pid_t pid = -1;
  if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) pid = lock.l_pid;
  close(fd);
  return pid;
}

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
  if (!sandbox::enter(&why)) GTEST_SKIP() << "no sandbox: " << why;
}

void SandboxTest::TearDown() {
  if (sandbox::daemon_pid() > 0) sandbox::stop_daemon(2000);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
