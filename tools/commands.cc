// add, delete, prepare, info and stop: one request to the daemon each (two
// for info), the outcome in words.
#include "tools/commands.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "tools/audit.h"
#include "tools/daemon_client.h"
#include "tools/dir_words.h"
#include "tools/frames.h"
#include "tools/json.h"
#include "tools/output.h"
#include "base/printable.h"
#include "userdb/lookup.h"
#include "userdir/relocate.h"
#include "userdir/userdir.h"

namespace {

constexpr int STOP_POLL_MS = 20;

// The exit status of a failed request's result.
int user_status(ResultCode result) {
  switch (result) {
    case MNG_ERR_EXISTS: return TOOL_EXIT_EXISTS;
    case MNG_ERR_NOUSER: return TOOL_EXIT_NO_USER;
    case MNG_ERR_BUSY: return TOOL_EXIT_IN_USE;
    default: return TOOL_EXIT_FAILED;
  }
}

// What a failed request means, in words: the condition of the user, or
// why action could not be done.
std::string in_words(ResultCode result, int code, const std::string& action,
                     const std::string& user) {
  switch (result) {
    case MNG_ERR_EXISTS: return "user " + user + " already exists";
    case MNG_ERR_NOUSER: return "user " + user + " does not exist";
    case MNG_ERR_BUSY: return "user " + user + " is in use by a client process";
    case MNG_ERR_DIR: return "the directory of user " + user + " cannot be made or filled";
    case MNG_ERR_DIRNAME:
      return "the directory of user " + user + " cannot be named in the settings file: its bytes are no "
             "text of the internal charset EUC-JP; nothing was written";
    default: break;
  }
  const char* why = "the request failed";
  switch (result) {
    case MNG_ERR_WRITE: why = "the user database cannot be written (is the disk full?)"; break;
    case MNG_ERR_NOMEM: why = "the daemon is out of memory"; break;
    case MNG_ERR_REQUEST: why = "the daemon refused the request as malformed"; break;
    case MNG_ERR_RANGE: why = "the reply would not fit a message"; break;
    case MNG_ERR_TIMEOUT: why = "the daemon did not answer in time"; break;
    case MNG_ERR_IO: why = "the daemon closed the connection without an answer"; break;
    case MNG_ERR_FILE:
      why = code == REQ_PREPARE_USER
                ? "the user's directory or settings file cannot be found, read or written"
                : "the user database or the originals cannot be read (see 'vimumngctl check')";
      break;
    default: break;
  }
  return "cannot " + action + ": " + why;
}

// The failure line of a request (and with json its document on standard
// output) and its exit status: the daemon's reachability, the user's
// condition, or a failure.
int fail(ResultCode result, int code, const std::string& action, const std::string& user = "",
         bool json = false) {
  std::string words;
  int status = user_status(result);
  if (result == MNG_ERR_CONNECT) {
    Unreachable why = unreachable_reason(&words);
    if (daemon_without_socket(&words) > 0) why = Unreachable::OTHER;
    status = unreachable_status(why);
    result = unreachable_code(why);
  } else {
    words = in_words(result, code, action, user);
  }
  if (json) printf("%s\n", json_failure(words, mng_result_name(result)).c_str());
  tool_error("%s (%s)", words.c_str(), mng_result_name(result));
  return status;
}

// Sends a name request; false with *status set unless MNG_OK.
bool ask_for_user(int code, const char* name, Reply* reply, int* status) {
  unsigned char request[MSG_MAX];
  int length = frame_name_request(code, static_cast<int32_t>(getpid()), name, request);
  if (length == 0) {
    tool_error("the user name must be 1 to %d bytes", TOOL_NAME_MAX);
    *status = TOOL_EXIT_REFUSED_NAME;
    return false;
  }
  ask(request, length, reply);
  return reply->result == MNG_OK;
}

// Pids of the client processes that hold name, as far as the daemon tells.
std::vector<int32_t> holders(const std::string& name) {
  DaemonStatus status;
  Reply last;
  std::vector<int32_t> pids;
  if (fetch_status(&status, &last) != MNG_OK) return pids;
  for (const ClientProcess& process : status.clients) {
    for (const std::string& held : process.names) {
      if (held == name) {
        pids.push_back(process.pid);
        break;
      }
    }
  }
  return pids;
}

// A name whose directory the settings file cannot name: the daemon's
// prepare refuses such a user. The first byte that begins no character of
// the internal charset (EUC-JP, whose characters are 1 to 3 bytes), or "".
std::string unconvertible(const char* name) {
  const std::string bytes = name;
  if (settings_can_name(name)) return "";
  for (size_t at = 0; at < bytes.size();) {
    size_t length = 1;
    while (length <= 3 && at + length <= bytes.size() && !settings_can_name(bytes.substr(at, length).c_str())) ++length;
    if (length > 3 || at + length > bytes.size()) {
      char why[200];
      snprintf(why, sizeof why,
               "the byte \\x%02X at offset %zu is no character of the internal charset EUC-JP, so the "
               "settings file cannot name the user's directory and prepare would fail (MNG_ERR_DIRNAME)",
               static_cast<unsigned char>(bytes[at]), at);
      return why;
    }
    at += length;
  }
  return "its directory cannot be named in the settings file (MNG_ERR_DIRNAME)";
}

// Names no administrator means: control bytes, or a directory name past
// the file system's limit. The reason, or "" for a name to send.
std::string refusal(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      char why[64];
      snprintf(why, sizeof why, "the name holds the control byte \\x%02X", c);
      return why;
    }
  }
  int encoded = user_dir_encode(name, nullptr);
  if (encoded > NAME_MAX) {
    return "its directory name would be " + std::to_string(encoded) +
           " bytes, more than the file system's limit of " + std::to_string(NAME_MAX);
  }
  return unconvertible(name);
}

void sleep_ms(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool socket_gone() {
  struct stat st;
  return lstat(SOCKET_PATH, &st) != 0 && errno == ENOENT;
}

// A daemon that no request reaches is ended by a signal to the holder of
// the running lock: every change it makes is journaled, so the next start
// finishes or takes back one that the signal cut.
int stop_by_signal(pid_t pid, int wait_ms) {
  printf("vimumngdaemon (pid %d) has lost its socket %s: ending it with SIGTERM\n", static_cast<int>(pid),
         SOCKET_PATH);
  fflush(stdout);
  if (kill(pid, SIGTERM) != 0) {
    int error = errno;
    tool_error("cannot signal the daemon (pid %d): %s", static_cast<int>(pid), strerror(error));
    return error == EPERM ? TOOL_EXIT_NOT_ROOT : TOOL_EXIT_FAILED;
  }
  for (int waited = 0; running_daemon_pid() == pid; waited += STOP_POLL_MS) {
    if (waited >= wait_ms) {
      tool_error("stop: the daemon (pid %d) still holds its running lock after %d ms (%s)",
                 static_cast<int>(pid), wait_ms, mng_result_name(MNG_ERR_TIMEOUT));
      return TOOL_EXIT_FAILED;
    }
    sleep_ms(STOP_POLL_MS);
  }
  printf("stopped\n");
  return TOOL_EXIT_OK;
}

}  // namespace

int cmd_add(const char* name, bool force) {
  std::string user = quoted_name(name);
  std::string why = name[0] != '\0' && strlen(name) <= TOOL_NAME_MAX ? refusal(name) : "";
  if (!why.empty() && !force) {
    tool_error("refusing to add user %s: %s (--force adds it all the same)", user.c_str(),
               why.c_str());
    return TOOL_EXIT_REFUSED_NAME;
  }
  if (!why.empty()) tool_warning("adding user %s all the same: %s", user.c_str(), why.c_str());
  // Looked at before the add, which fills an existing directory again.
  std::string reuse = add_reuse(name);
  Reply reply;
  int status = TOOL_EXIT_FAILED;
  if (!ask_for_user(REQ_ADD_USER, name, &reply, &status)) {
    if (status == TOOL_EXIT_REFUSED_NAME) return status;
    // Refused though no user has the name: the directory is taken.
    bool refused = reply.result == MNG_ERR_EXISTS || reply.result == MNG_ERR_DIR;
    std::string taken = refused && registered_dir(name).empty() ? add_refusal(name) : "";
    if (!taken.empty()) {
      tool_error("cannot add user %s: %s (%s)", user.c_str(), taken.c_str(), mng_result_name(reply.result));
      // A name's directory held by another user is "already exists"; a
      // file where the directory belongs is a plain failure.
      return reply.result == MNG_ERR_EXISTS ? TOOL_EXIT_EXISTS : TOOL_EXIT_FAILED;
    }
    return fail(reply.result, REQ_ADD_USER, "add user " + user, user);
  }
  audit("added user %s", user.c_str());
  printf("added %s\n", printable(name).c_str());
  if (!reuse.empty()) printf("%s\n", reuse.c_str());
  return TOOL_EXIT_OK;
}

int cmd_delete(const char* name) {
  std::string user = quoted_name(name);
  // Known before the user is gone, to tell afterwards what became of it.
  std::string dir = registered_dir(name);
  Reply reply;
  int status = TOOL_EXIT_FAILED;
  if (!ask_for_user(REQ_DELETE_USER, name, &reply, &status)) {
    if (status == TOOL_EXIT_REFUSED_NAME) return status;
    if (reply.result == MNG_ERR_BUSY) {
      std::vector<int32_t> pids = holders(name);
      if (!pids.empty()) {
        std::string list;
        for (int32_t pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
        tool_error("user %s is in use by process%s %s (%s)", user.c_str(),
                   pids.size() == 1 ? "" : "es", list.c_str(), mng_result_name(reply.result));
        return TOOL_EXIT_IN_USE;
      }
    }
    return fail(reply.result, REQ_DELETE_USER, "delete user " + user, user);
  }
  audit("deleted user %s", user.c_str());
  printf("deleted %s\n", printable(name).c_str());
  bool failed = false;
  std::string left = delete_leftover(name, dir, &failed);
  if (left.empty()) return TOOL_EXIT_OK;
  if (!failed) {
    tool_warning("%s", left.c_str());
    return TOOL_EXIT_OK;
  }
  tool_error("user %s is deleted, but %s", user.c_str(), left.c_str());
  return TOOL_EXIT_FAILED;
}

int cmd_prepare(const char* name) {
  std::string user = quoted_name(name);
  Reply reply;
  int status = TOOL_EXIT_FAILED;
  if (!ask_for_user(REQ_PREPARE_USER, name, &reply, &status)) {
    if (status == TOOL_EXIT_REFUSED_NAME) return status;
    std::string why = reply.result == MNG_ERR_DIR ? prepare_refusal(name, registered_dir(name)) : "";
    if (!why.empty()) {
      tool_error("cannot prepare user %s: %s (%s)", user.c_str(), why.c_str(), mng_result_name(reply.result));
      return TOOL_EXIT_FAILED;
    }
    return fail(reply.result, REQ_PREPARE_USER, "prepare user " + user, user);
  }
  const char* echoed = nullptr;
  const char* dir = nullptr;
  if (!decode_name_reply(reply.bytes, MSG_MAX, &echoed, &dir) || dir[0] == '\0') {
    tool_error("prepare %s: the daemon's reply names no directory (%s)", user.c_str(),
               mng_result_name(MNG_ERR_IO));
    return TOOL_EXIT_FAILED;
  }
  printf("%s\n", printable(dir).c_str());
  return TOOL_EXIT_OK;
}

int cmd_info(bool json) {
  unsigned char request[MSG_MAX];
  int32_t pid = static_cast<int32_t>(getpid());
  Reply dir_reply;
  ask(request, encode_pid_request(REQ_GET_SERVER_DIR, pid, request), &dir_reply);
  const char* action = "get the server information";
  if (dir_reply.result != MNG_OK) return fail(dir_reply.result, REQ_GET_SERVER_DIR, action, "", json);
  Reply info;
  ask(request, encode_pid_request(REQ_GET_SERVER_INFO, pid, request), &info);
  if (info.result != MNG_OK) return fail(info.result, REQ_GET_SERVER_INFO, action, "", json);

  const char* dir = nullptr;
  ServerInfo server;
  if (!decode_server_dir_reply(dir_reply.bytes, MSG_MAX, &dir) ||
      !decode_server_info_reply(info.bytes, MSG_MAX, &server)) {
    const char* words = "the daemon's reply is malformed";
    if (json) printf("%s\n", json_failure(words, mng_result_name(MNG_ERR_IO)).c_str());
    tool_error("info: %s (%s)", words, mng_result_name(MNG_ERR_IO));
    return TOOL_EXIT_FAILED;
  }
  if (json) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(server.version));
    JsonWriter out;
    out.begin_document();
    out.stored("server_directory", dir);
    out.key("format_version").number(static_cast<uint32_t>(server.version));
    out.key("format_version_hex").text(hex);
    out.key("slot_capacity").number(server.capacity);
    out.stored("host_name", server.host);
    out.end_object();
    printf("%s\n", out.str().c_str());
    return TOOL_EXIT_OK;
  }
  printf("server directory: %s\n", printable(dir).c_str());
  printf("format version: 0x%08X\n", static_cast<unsigned>(server.version));
  printf("slot capacity: %d\n", server.capacity);
  printf("host name: %s\n", printable(server.host).c_str());
  return TOOL_EXIT_OK;
}

int cmd_stop(int wait_ms) {
  unsigned char request[MSG_MAX];
  Reply reply;
  ask(request, encode_pid_request(REQ_STOP, static_cast<int32_t>(getpid()), request), &reply);
  if (reply.result == MNG_ERR_CONNECT) {
    // As systemctl stop: stopping what does not run succeeds.
    if (running_daemon_pid() < 0 && unreachable_reason(nullptr) == Unreachable::NOT_RUNNING) {
      printf("vimumngdaemon is not running\n");
      return TOOL_EXIT_OK;
    }
    pid_t lonely = daemon_without_socket(nullptr);
    if (lonely > 0) return stop_by_signal(lonely, wait_ms);
  }
  // The daemon closes the connection without a reply; byte 0 still 0
  // means the request never went out.
  if (!closed_without_reply(reply) && reply.result != MNG_OK) {
    return fail(reply.result, REQ_STOP, "stop the daemon");
  }
  for (int waited = 0; !socket_gone(); waited += STOP_POLL_MS) {
    if (waited >= wait_ms) {
      tool_error("stop: the daemon's socket is still there after %d ms (%s)", wait_ms,
                 mng_result_name(MNG_ERR_TIMEOUT));
      return TOOL_EXIT_FAILED;
    }
    sleep_ms(STOP_POLL_MS);
  }
  printf("stopped\n");
  return TOOL_EXIT_OK;
}
