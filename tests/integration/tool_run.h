// Running vimumngctl as an administrator does, for the tool's sandboxed
// tests: the real binary, its standard output and error kept apart (or
// together, in the order written), optionally as another user or with a
// step run in the child first; and live client processes that hold user
// names through the attach request.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/skip_log.h"
#include "vimu/protocol.h"

namespace tool {

inline const std::string PROGRAM = std::string(VIMU_BINARY_DIR) + "/tools/vimumngctl";
inline const std::string SAMPLES = std::string(VIMU_SOURCE_DIR) + "/dist/share";

struct Run {
  int status = -1;
  std::string out;  // standard output (everything, with together)
  std::string err;  // standard error
};

struct How {
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (a copy of the binary in /run)
  bool together = false;               // standard output and error into one file
  std::string stdout_path;             // standard output to this file instead (e.g. /dev/full)
  std::function<void()> in_child;      // run in the child before the program
  std::string syslog_to;               // the datagram socket that stands for /dev/log
  std::string program = PROGRAM;
};

// In a mount namespace of the child's own, /dev/log is the socket at
// capture, or (capture empty) nothing that takes messages: the tool's
// records of its changes never reach the host's log.
inline void redirect_syslog(const std::string& capture) {
  if (unshare(CLONE_NEWNS) != 0) _exit(125);
  if (path_exists("/dev/log")) {
    if (mount(capture.empty() ? "/dev/null" : capture.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
      _exit(125);
    }
  } else if (!capture.empty()) {
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0 ||
        symlink(capture.c_str(), "/dev/log") != 0) {
      _exit(125);
    }
  }
}

inline Run run(const std::vector<std::string>& args, const How& how = How()) {
  Run result;
  std::string dir = make_temp_dir();
  std::string out = dir + "/out";
  std::string err = dir + "/err";
  std::string program = how.program;
  if (how.uid != static_cast<uid_t>(-1)) {
    // Another user may not reach the build tree: a copy of the tool, with
    // the daemon where the tool looks for it.
    program = "/run/vimu-tool/bin/vimumngctl";
    if (!path_exists(program)) {
      make_dirs("/run/vimu-tool/bin");
      make_dirs("/run/vimu-tool/sbin");
      write_file(program, read_file(how.program), 0755);
      write_file("/run/vimu-tool/sbin/vimumngdaemon", read_file(VIMU_DAEMON_PATH), 0755);
    }
  }
  pid_t child = fork();
  if (child == 0) {
    int o = open(how.stdout_path.empty() ? out.c_str() : how.stdout_path.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = how.together ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(o, 1);
    dup2(e, 2);
    redirect_syslog(how.syslog_to);
    if (how.in_child) how.in_child();
    if (how.uid != static_cast<uid_t>(-1) && (setgid(how.uid) != 0 || setuid(how.uid) != 0)) _exit(126);
    std::vector<char*> argv{const_cast<char*>("vimumngctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_file(out);
  result.err = read_file(err);
  remove_tree(dir);
  return result;
}

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A test that cannot run here fails under CI=true and is skipped otherwise.
inline bool in_ci() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}
#define TOOL_NEED(condition, why)        \
  do {                                   \
    if (!(condition)) {                  \
      if (::tool::in_ci()) FAIL() << why; \
      VIMU_SKIP(why);                    \
    }                                    \
  } while (0)

// A live process that does nothing until it is ended; ends with the object.
class Sleeper {
 public:
  Sleeper() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  int32_t pid() const { return static_cast<int32_t>(pid_); }

 private:
  pid_t pid_;
};

// Holds name for pid through the attach request; the reply's result.
inline int32_t attach(int32_t pid, const std::string& name) {
  Bytes reply = exchange(frame(REQ_ATTACH_USER, pid, std::string(4, '\0') + '\1' + z(name)));
  return reply.size() >= 5 ? le32_at(reply, 1) : 0;
}

}  // namespace tool
