// start: runs the daemon program and tells in words how the start went.
// A failed start's daemon says what failed on standard error; the tool
// passes that on under its own line, which names the exit status.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/file_lock.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "tools/commands.h"
#include "tools/daemon_client.h"
#include "tools/output.h"
#include "tools/service.h"

namespace {

constexpr char PERMISSION_DENIED[] = "Permission denied";
constexpr char ANOTHER_DAEMON[] = "Error : Another vimumngdaemon might be running.";
constexpr size_t OUTPUT_MAX = 4096;  // the daemon prints one short line at most

// Runs program with standard output and error into a pipe and waits for
// it (the starter; the daemon it forks keeps serving). Its exit status, or
// -1 with *signal_out when a signal ended it; *output what it printed.
int run_starter(const std::string& program, std::string* output, int* signal_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -2;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(write_end.get(), 1);
    dup2(write_end.get(), 2);
    execl(program.c_str(), "vimumngdaemon", static_cast<char*>(nullptr));
    _exit(127);
  }
  write_end.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The serving daemon lets go of its streams before it serves, but an
  // older one holds the write end for ever: take only what is there once
  // the starter has gone.
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  std::string bytes(OUTPUT_MAX, '\0');
  ssize_t got = read_full(read_end.get(), bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  *output = bytes;
  if (WIFSIGNALED(status)) {
    *signal_out = WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

// The daemon's own words, each line as it printed it, on standard error.
void pass_on(const std::string& output) {
  if (output.empty()) return;
  fputs(output.c_str(), stderr);
  if (output.back() != '\n') fputc('\n', stderr);
}

// The pid of a daemon that serves although no process holds the running
// lock (its lock file was removed), or -1.
pid_t serving_without_lock() {
  struct stat st;
  if (lstat(SOCKET_PATH, &st) != 0) return -1;  // asking would wait for one to appear
  DaemonStatus status;
  Reply last;
  return fetch_status(&status, &last) == MNG_OK && status.pid > 0 ? status.pid : -1;
}

int already_running(pid_t pid, bool lock_missing) {
  std::string words;
  if (daemon_without_socket(&words) == pid) {
    tool_error("%s", words.c_str());
    return TOOL_EXIT_FAILED;
  }
  printf("vimumngdaemon is already running (pid %d)\n", static_cast<int>(pid));
  if (lock_missing) {
    tool_error("its running lock file %s is gone: 'vimumngctl stop' and a new start make it again", RUN_LOCK_PATH);
  }
  return TOOL_EXIT_OK;
}

}  // namespace

int cmd_start(const std::string& daemon_path) {
  pid_t running = running_daemon_pid();
  // Found by its database's lock alone: its running lock's file is gone.
  if (running > 0) return already_running(running, file_lock_holder(RUN_LOCK_PATH) != running);
  running = serving_without_lock();
  if (running > 0) return already_running(running, true);
  if (access(daemon_path.c_str(), X_OK) != 0) {
    tool_error("cannot run the daemon %s (%s)", daemon_path.c_str(), strerror(errno));
    return TOOL_EXIT_FAILED;
  }
  std::string output;
  int signal_number = 0;
  int status = run_starter(daemon_path, &output, &signal_number);
  if (status == -2) {
    tool_error("cannot start %s (%s)", daemon_path.c_str(), strerror(errno));
    return TOOL_EXIT_FAILED;
  }
  if (status == -1) {
    tool_error("vimumngdaemon was ended by signal %d (%s) while starting", signal_number,
               strsignal(signal_number));
    return TOOL_EXIT_FAILED;
  }
  if (status == 127 && output.empty()) {
    tool_error("cannot run the daemon %s", daemon_path.c_str());
    return TOOL_EXIT_FAILED;
  }
  std::string words = start_failure_words(status);
  if (!words.empty()) {
    tool_error("vimumngdaemon did not start: %s (exit status %d)", words.c_str(), status);
    pass_on(output);
    return TOOL_EXIT_FAILED;
  }
  if (status != 0) {
    tool_error("vimumngdaemon did not start (exit status %d)", status);
    pass_on(output);
    return TOOL_EXIT_FAILED;
  }
  if (output.find(PERMISSION_DENIED) != std::string::npos) {
    tool_error("vimumngdaemon did not start: permission denied: run as root");
    return TOOL_EXIT_NOT_ROOT;
  }
  running = running_daemon_pid();
  if (output.find(ANOTHER_DAEMON) != std::string::npos) {
    if (running > 0) return already_running(running, file_lock_holder(RUN_LOCK_PATH) != running);
    running = serving_without_lock();
    if (running > 0) return already_running(running, true);
    tool_error("vimumngdaemon did not start: another one is starting at this moment");
    return TOOL_EXIT_FAILED;
  }
  struct stat st;
  if (running <= 0 || lstat(SOCKET_PATH, &st) != 0) {
    tool_error("vimumngdaemon started but does not serve (no running lock or socket)");
    return TOOL_EXIT_FAILED;
  }
  pass_on(output);  // its warnings, such as a limit on file size
  printf("started vimumngdaemon (pid %d)\n", static_cast<int>(running));
  return TOOL_EXIT_OK;
}
