// The unit's side of start and stop: systemctl does the work, the words
// of a failed start come from the daemon's exit status as systemd saw it.
#include "tools/service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "tools/commands.h"
#include "tools/daemon_client.h"
#include "tools/output.h"

namespace {

constexpr char SYSTEMD_RUNS[] = "/run/systemd/system";  // as sd_booted(3) tells
constexpr size_t OUTPUT_MAX = 4096;                     // a few properties at most

// Runs systemctl with args, its standard output into *out (bounded) unless
// out is null; its standard error stays the tool's. Its exit status, or -1
// when it could not be run or a signal ended it.
int systemctl(const std::vector<const char*>& args, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<char*> argv{const_cast<char*>("systemctl")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (out != nullptr) dup2(write_end.get(), 1);
    execvp("systemctl", argv.data());
    _exit(127);
  }
  write_end.reset();
  std::string bytes(OUTPUT_MAX, '\0');
  ssize_t got = read_full(read_end.get(), bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (out != nullptr) *out = bytes;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One property of the unit, "" when systemctl cannot tell it.
std::string property(const char* name) {
  std::string value;
  std::string arg = std::string("--property=") + name;
  if (systemctl({"show", "--value", arg.c_str(), SERVICE_UNIT}, &value) != 0) return "";
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

pid_t main_pid() { return static_cast<pid_t>(atoi(property("MainPID").c_str())); }

// The value of field ("status=") in systemd's record of a command run,
// "{ path=... ; code=exited ; status=248 }"; "" when absent.
std::string field(const std::string& record, const std::string& name) {
  size_t at = record.find(" " + name);
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return record.substr(at, record.find_first_of(" }", at) - at);
}

// Why the last start failed, in words, from the exit of the start command:
// under Type=forking that is a control process, so the main process's
// status (ExecMainStatus) stays 0.
std::string failure() {
  std::string record = property("ExecStart");
  std::string code = field(record, "code=");
  int status = atoi(field(record, "status=").c_str());
  if (code == "exited" && status != 0) {
    std::string words = start_failure_words(status);
    return (words.empty() ? std::string("it exited") : words) + " (exit status " + std::to_string(status) + ")";
  }
  if (code == "killed" || code == "dumped") return "it was ended by signal " + field(record, "status=");
  std::string result = property("Result");
  return "systemd gives the result '" + (result.empty() ? std::string("unknown") : result) + "'";
}

}  // namespace

std::string start_failure_words(int status) {
  // The daemon's exit statuses of a failed start (vimumngdaemon(8)).
  switch (status) {
    case 70: return "the daemon ended before it served";
    case 71: return "no process could be made for the daemon";
    case 73: return "a lock file in /var/run/vimuserver cannot be used";
    case 78: return "too few descriptors: raise the limit on open files";
    case 241: return "the user database has another format version";
    case 248:
      return "the user database is missing or damaged: run 'vimumngctl setup' (first start), or "
             "'vimumngctl check' and 'vimumngctl repair'";
    case 252: return "the request socket /var/run/vimuserver/vimuusermanagedaemon cannot be created";
    case 255: return "the directory /var/run/vimuserver cannot be created";
    default: return "";
  }
}

bool service_in_charge() {
  struct stat st;
  if (stat(SYSTEMD_RUNS, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return property("LoadState") == "loaded";
}

int service_start() {
  pid_t running = running_daemon_pid();
  std::string words;
  if (running > 0 && daemon_without_socket(&words) == running) {
    tool_error("%s", words.c_str());
    return TOOL_EXIT_FAILED;
  }
  if (running > 0) {
    printf("vimumngdaemon is already running (pid %d)\n", static_cast<int>(running));
    if (main_pid() != running) {
      tool_warning("it was not started by %s: 'vimumngctl stop' it, then 'vimumngctl start' it again "
                   "so that systemd looks after it", SERVICE_UNIT);
    }
    return TOOL_EXIT_OK;
  }
  int status = systemctl({"start", SERVICE_UNIT}, nullptr);
  running = running_daemon_pid();
  if (status != 0 || running <= 0) {
    tool_error("%s did not start: %s; 'systemctl status %s' tells more", SERVICE_UNIT, failure().c_str(),
               SERVICE_UNIT);
    return TOOL_EXIT_FAILED;
  }
  printf("started vimumngdaemon (pid %d) through %s\n", static_cast<int>(running), SERVICE_UNIT);
  return TOOL_EXIT_OK;
}

int service_stop(int wait_ms) {
  std::string state;
  systemctl({"is-active", SERVICE_UNIT}, &state);
  if (state.rfind("inactive", 0) != 0 && state.rfind("failed", 0) != 0) {
    if (systemctl({"stop", SERVICE_UNIT}, nullptr) != 0) {
      tool_error("cannot stop %s; 'systemctl status %s' tells why", SERVICE_UNIT, SERVICE_UNIT);
      return TOOL_EXIT_FAILED;
    }
    printf("stopped %s\n", SERVICE_UNIT);
    if (running_daemon_pid() <= 0) return TOOL_EXIT_OK;
  }
  // One that the unit did not start, which systemd leaves alone.
  return cmd_stop(wait_ms);
}

int stop_only(const char* main_pid_text, int wait_ms) {
  pid_t running = running_daemon_pid();
  char* end = nullptr;
  long wanted = strtol(main_pid_text, &end, 10);
  if (*main_pid_text == '\0' || *end != '\0' || wanted <= 0 || wanted > INT_MAX) {
    printf("no main process to stop\n");
    return TOOL_EXIT_OK;
  }
  if (running <= 0) {
    printf("vimumngdaemon is not running\n");
    return TOOL_EXIT_OK;
  }
  if (running != static_cast<pid_t>(wanted)) {
    printf("vimumngdaemon (pid %d) is not pid %ld: left running\n", static_cast<int>(running), wanted);
    return TOOL_EXIT_OK;
  }
  return cmd_stop(wait_ms);
}

void explain_failed_service() {
  if (!service_in_charge() || property("ActiveState") != "failed") return;
  printf("%s failed: %s\n", SERVICE_UNIT, failure().c_str());
}
