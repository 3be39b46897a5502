#include "tools/daemon_client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/file_lock.h"
#include "base/paths.h"
#include "base/socket.h"
#include "base/unique_fd.h"
#include "client/status_pages.h"
#include "client/wire.h"
#include "tools/commands.h"
#include "vimu/client.h"

namespace {

// A status read starts over when the registry changed under its cursor;
// after this many changes the registry is too busy to page through.
constexpr int STATUS_RESTARTS = 20;
// No registry needs more pages than this (each takes at least a byte).
constexpr int STATUS_PAGES_MAX = 1 << 20;

// Reads one page into *status, continuing the process and name that the
// previous page cut; false when the page does not join (the registry
// changed) or is malformed.
bool read_page(const Reply& reply, const StatusCursor& at, DaemonStatus* status,
               StatusCursor* next) {
  StatusHead head;
  // The count of all registered processes is not needed: the pages list them.
  if (!join_status_page(reply.bytes, MSG_MAX, at, &head, &status->clients)) return false;
  status->pid = head.daemon_pid;
  status->started_at = head.started_at;
  *next = head.next;
  return true;
}

}  // namespace

void ask(const unsigned char* request, int length, Reply* reply) {
  memset(reply->bytes, 0, sizeof reply->bytes);
  reply->result =
      client_request(0, 0, request, length, reply->bytes, sizeof reply->bytes, REPLY_TIMEOUT_MS);
  // client_request leaves the reply code in byte 0 only for MNG_OK.
  if (reply->result == MNG_OK && reply->bytes[0] != request[0] + REPLY_CODE_OFFSET) {
    reply->result = MNG_ERR_IO;
  }
}

bool closed_without_reply(const Reply& reply) {
  return reply.result == MNG_ERR_IO && reply.bytes[0] == REPLY_FAILED;
}

Unreachable unreachable_reason(std::string* words) {
  UniqueFd probe(sock_connect(SOCKET_PATH));
  int error = errno;
  std::string said;
  Unreachable why = Unreachable::OTHER;
  if (probe) {
    said = "the daemon accepted the connection but gave no answer";
  } else if (error == EACCES || error == EPERM) {
    why = Unreachable::NOT_ROOT;
    said = "permission denied: run as root";
  } else if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
    why = Unreachable::NOT_RUNNING;
    said = "the daemon is not running; start it with 'vimumngctl start' (or, under systemd, "
           "'systemctl start vimumngdaemon')";
  } else {
    said = std::string("the daemon cannot be reached at ") + SOCKET_PATH + " (" + strerror(error) + ")";
  }
  if (words != nullptr) *words = said;
  return why;
}

int unreachable_status(Unreachable why) {
  switch (why) {
    case Unreachable::NOT_RUNNING: return TOOL_EXIT_NOT_RUNNING;
    case Unreachable::NOT_ROOT: return TOOL_EXIT_NOT_ROOT;
    case Unreachable::OTHER: break;
  }
  return TOOL_EXIT_FAILED;
}

ResultCode unreachable_code(Unreachable why) {
  return why == Unreachable::NOT_ROOT ? MNG_ERR_ACCESS : MNG_ERR_CONNECT;
}

pid_t running_daemon_pid() {
  pid_t pid = file_lock_holder(RUN_LOCK_PATH);
  // A daemon whose run directory was removed still holds its database's lock.
  return pid > 0 ? pid : dir_lock_root_holder(SYSTEM_DIR);
}

std::string lock_file_fault() {
  struct stat st;
  if (lstat(RUN_LOCK_PATH, &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return std::string("its running lock file ") + RUN_LOCK_PATH + " is not a regular file but " + kind +
         ": no vimumngdaemon starts until it is moved away";
}

pid_t daemon_without_socket(std::string* words) {
  if (unreachable_reason(nullptr) != Unreachable::NOT_RUNNING) return -1;
  pid_t pid = running_daemon_pid();
  if (pid <= 0) return -1;
  struct stat st;
  const char* what = "is gone";
  if (lstat(SOCKET_PATH, &st) == 0) {
    what = S_ISDIR(st.st_mode)    ? "is gone (a directory is in its place)"
           : S_ISSOCK(st.st_mode) ? "is gone (a socket that nobody serves is in its place)"
                                  : "is gone (another file is in its place)";
  }
  if (words != nullptr) {
    *words = std::string("vimumngdaemon is running (pid ") + std::to_string(pid) + ") but its socket " +
             SOCKET_PATH + " " + what + ", so no client can reach it; 'vimumngctl stop' ends it, then " +
             "'vimumngctl start' makes a new socket";
  }
  return pid;
}

ResultCode fetch_status(DaemonStatus* status, Reply* last) {
  *status = DaemonStatus();
  StatusCursor at;
  int restarts = 0;
  for (int pages = 0; pages < STATUS_PAGES_MAX; ++pages) {
    unsigned char request[MSG_MAX];
    ask(request, encode_status_request(static_cast<int32_t>(getpid()), at, request), last);
    StatusCursor next;
    bool joined = last->result == MNG_OK && read_page(*last, at, status, &next);
    if (last->result == MNG_ERR_NOENTRY || (last->result == MNG_OK && !joined)) {
      if (++restarts > STATUS_RESTARTS) return MNG_ERR_NOENTRY;
      *status = DaemonStatus();
      at = StatusCursor();
      continue;
    }
    if (last->result != MNG_OK) return last->result;
    if (next.process < 0) return MNG_OK;
    at = next;
  }
  return MNG_ERR_RANGE;
}
