// Handler of the attach request (REQ_ATTACH_USER): finds a user and holds
// the user's name for the calling process, so that the user cannot be
// deleted while the process uses it.
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"
#include "userdb/lookup.h"

namespace {

// Finds the user into dir (left empty when the user cannot be sent) and
// holds the name for the caller.
ResultCode hold_user(const HoldRequest& request, char* dir) {
  ResultCode found = udb_find_user(nullptr, request.name, dir, nullptr, nullptr, nullptr);
  if (found != MNG_OK) {
    dir[0] = '\0';
    return found;
  }
  if (strlen(dir) > ATTACH_REPLY_DIR_MAX) {
    dir[0] = '\0';
    return MNG_ERR_RANGE;
  }
  return proc_add_name(request.pid, request.name);
}

int32_t cached_pid = 0;

void forget_pid() { cached_pid = 0; }

// The daemon's own pid, which every attach reply carries: asked of the
// kernel once, and again in a forked child.
int32_t own_pid() {
  static const bool forgotten_on_fork = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
  if (!forgotten_on_fork) return static_cast<int32_t>(getpid());
  if (cached_pid == 0) cached_pid = static_cast<int32_t>(getpid());
  return cached_pid;
}

}  // namespace

Outcome handle_attach_user(const Request& request) {
  HoldRequest decoded;
  if (!decode_attach_request(request.bytes, request.length, &decoded)) {
    return unanswered(MNG_ERR_REQUEST);  // no registration, no reply
  }
  char dir[PATH_BUFFER_SIZE] = "";
  ResultCode result = hold_user(decoded, dir);
  proc_sweep(decoded.pid, 0);

  ReplyFrame reply(REQ_ATTACH_USER);
  encode_attach_reply(result, own_pid(), dir, &reply);
  return answered(result, reply);
}
