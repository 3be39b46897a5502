// How the tool talks to the daemon: one request at a time through
// client_request, the reasons in words when the daemon cannot be reached,
// the running daemon's pid from its lock, and the status request read
// page by page. Layouts: doc/protocol.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/status_pages.h"
#include "vimu/protocol.h"

// Adding a user copies files into a new directory; give the daemon time.
inline constexpr int REPLY_TIMEOUT_MS = 10000;

struct Reply {
  ResultCode result = MNG_ERR_IO;
  unsigned char bytes[MSG_MAX];
};

// Sends one request; reply->result is its result (MNG_ERR_IO for a reply of
// another code). The buffer starts zeroed, so every string read from it
// ends inside it.
void ask(const unsigned char* request, int length, Reply* reply);
// True when the request went out and the daemon closed the connection
// without a reply: what a daemon does with a code it does not know.
bool closed_without_reply(const Reply& reply);
enum class Unreachable { NOT_RUNNING, NOT_ROOT, OTHER };
// Why the daemon cannot be reached; *words (optional) says it with what to
// do about it.
Unreachable unreachable_reason(std::string* words);
// The exit status for a daemon that cannot be reached for why.
int unreachable_status(Unreachable why);
// The result code that names why: MNG_ERR_ACCESS for a caller the socket
// refuses, else MNG_ERR_CONNECT.
ResultCode unreachable_code(Unreachable why);
// Pid of the daemon holding the running lock, or -1 when none does.
pid_t running_daemon_pid();
// Words for a running lock file that is not a regular file (a FIFO, a
// directory, a link ...), which no daemon takes; empty when it is one or
// is missing.
std::string lock_file_fault();
// When a daemon holds the running lock but no socket of its own is at the
// socket's path (removed, or another file in its place): its pid, and in
// *words what is at the path and how to mend it. -1 otherwise.
pid_t daemon_without_socket(std::string* words);

using ClientProcess = StatusProcess;

struct DaemonStatus {
  int32_t pid = 0;
  int64_t started_at = 0;             // seconds since the epoch
  std::vector<ClientProcess> clients;  // registry order; the asking process included
};

// The daemon's status, every page of it. MNG_OK; MNG_ERR_CONNECT; or the
// failure of a page (MNG_ERR_IO also for a daemon that does not know the
// request: closed_without_reply on *last).
ResultCode fetch_status(DaemonStatus* status, Reply* last);
