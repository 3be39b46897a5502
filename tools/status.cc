// status: whether the daemon runs, since when, its pid, and the client
// processes registered with it and the names they hold. The tool's own
// process, which the request itself registers, is left out.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/daemon_client.h"
#include "tools/json.h"
#include "tools/output.h"
#include "tools/service.h"

namespace {

// "5 s", "3 min", "2 h 5 min", "4 days 2 h": how long ago, roughly.
std::string elapsed(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  }
  int64_t days = seconds / 86400;
  return std::to_string(days) + (days == 1 ? " day " : " days ") + std::to_string(seconds / 3600 % 24) +
         " h";
}

int not_running(bool json) {
  if (json) {
    JsonWriter out;
    out.begin_document().key("running").boolean(false).end_object();
    printf("%s\n", out.str().c_str());
  } else {
    printf("vimumngdaemon is not running\n");
    explain_failed_service();
  }
  return TOOL_EXIT_NOT_RUNNING;
}

// A daemon that holds its running lock but whose socket is gone serves no
// one; said with how to mend it.
int without_socket(pid_t pid, const std::string& words, bool json) {
  if (json) {
    JsonWriter out;
    out.begin_document().key("running").boolean(true).key("pid").number(pid);
    out.key("reachable").boolean(false).key("error").text(words).end_object();
    printf("%s\n", out.str().c_str());
  }
  tool_error("%s", words.c_str());
  return TOOL_EXIT_FAILED;
}

// A failure before the status is known: in words, and as a document.
int failed(bool json, const std::string& words, ResultCode result, int status) {
  if (json) printf("%s\n", json_failure(words, mng_result_name(result)).c_str());
  tool_error("%s (%s)", words.c_str(), mng_result_name(result));
  return status;
}

void print_json(const DaemonStatus& status, int32_t self) {
  JsonWriter out;
  out.begin_document();
  out.key("running").boolean(true);
  out.key("pid").number(status.pid);
  out.key("reachable").boolean(true);
  // RFC 3339: the offset with a colon, as "+09:00".
  std::string since = local_time_text(status.started_at, "%Y-%m-%dT%H:%M:%S%z");
  if (since.size() > 2) since.insert(since.size() - 2, ":");
  out.key("since").text(since);
  out.key("since_epoch").number(status.started_at);
  out.key("clients").begin_array();
  for (const ClientProcess& process : status.clients) {
    if (process.pid == self) continue;
    out.begin_object().key("pid").number(process.pid).stored_list("names", process.names).end_object();
  }
  out.end_array().end_object();
  printf("%s\n", out.str().c_str());
}

void print_text(const DaemonStatus& status, int32_t self) {
  printf("vimumngdaemon is running (pid %d) since %s, %s ago\n", status.pid,
         local_time_text(status.started_at, "%Y-%m-%d %H:%M:%S %z").c_str(),
         elapsed(static_cast<int64_t>(time(nullptr)) - status.started_at).c_str());
  size_t count = 0;
  for (const ClientProcess& process : status.clients) count += process.pid != self;
  printf("client processes: %zu\n", count);
  for (const ClientProcess& process : status.clients) {
    if (process.pid == self) continue;
    std::string names;
    for (const std::string& name : process.names) names += (names.empty() ? "" : ", ") + quoted_name(name);
    printf("  pid %d %s\n", process.pid, names.empty() ? "holds no name" : ("holds " + names).c_str());
  }
}

}  // namespace

int cmd_status(bool json) {
  DaemonStatus status;
  Reply last;
  ResultCode result = fetch_status(&status, &last);
  if (result == MNG_ERR_CONNECT) {
    std::string words;
    Unreachable why = unreachable_reason(&words);
    if (why == Unreachable::NOT_RUNNING && running_daemon_pid() < 0) {
      std::string fault = lock_file_fault();
      if (!fault.empty()) {
        words = "vimumngdaemon is not running, and " + fault;
        if (json) printf("%s\n", json_failure(words, mng_result_name(MNG_ERR_FILE)).c_str());
        tool_error("%s", words.c_str());
        return TOOL_EXIT_FAILED;
      }
      return not_running(json);
    }
    pid_t lonely = daemon_without_socket(&words);
    if (lonely > 0) return without_socket(lonely, words, json);
    return failed(json, words, unreachable_code(why), unreachable_status(why));
  }
  if (closed_without_reply(last)) {
    pid_t pid = running_daemon_pid();
    std::string words = "the daemon" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
                        " does not answer the status request: not supported (an older vimumngdaemon)";
    if (json) printf("%s\n", json_failure(words, mng_result_name(MNG_ERR_IO)).c_str());
    tool_error("%s", words.c_str());
    return TOOL_EXIT_FAILED;
  }
  if (result != MNG_OK) return failed(json, "cannot get the daemon's status", result, TOOL_EXIT_FAILED);
  std::string fault = lock_file_fault();
  if (!fault.empty()) tool_warning("%s", fault.c_str());
  int32_t self = static_cast<int32_t>(getpid());
  if (json) {
    print_json(status, self);
  } else {
    print_text(status, self);
  }
  return TOOL_EXIT_OK;
}
