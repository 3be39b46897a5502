// Handlers of the attach and detach requests: a client holds a user's name
// while it uses the user, so that the user cannot be deleted meanwhile.
#include <unistd.h>

#include <cstring>

#include "daemon/state.h"
#include "registry/proc.h"
#include "registry/requests.h"
#include "userdb/lookup.h"

namespace {

constexpr int ATTACH_NAME_OFFSET = 10;
constexpr int DETACH_NAME_OFFSET = 9;
// The directory follows 9 bytes of frame and needs its NUL.
constexpr size_t ATTACH_DIR_MAX = MSG_MAX - 10;

}  // namespace

ResultCode handle_attach_user(const Request& request) {
  int32_t pid = 0;
  int32_t unused = 0;
  const char* name = request_string(request, ATTACH_NAME_OFFSET, nullptr);
  if (!request_pid(request, &pid) || !request_int(request, 5, &unused) || name == nullptr) {
    return MNG_ERR_REQUEST;  // malformed: no registration, no reply
  }
  char dir[PATH_BUFFER_SIZE] = "";
  ResultCode result = udb_find_user(nullptr, name, dir, nullptr, nullptr, nullptr);
  if (result == MNG_OK && strlen(dir) > ATTACH_DIR_MAX) result = MNG_ERR_RANGE;
  if (result == MNG_OK) {
    result = proc_add_name(pid, name);
  } else {
    dir[0] = '\0';
  }
  proc_sweep(pid, 0);

  ReplyBuilder reply(REQ_ATTACH_USER);
  reply.set_result(result);
  reply.add_int(static_cast<int32_t>(getpid()));
  reply.add_string(dir);
  reply.send();
  return result;
}

ResultCode handle_detach_user(const Request& request) {
  int32_t pid = 0;
  int32_t unused = 0;
  const char* name = request_string(request, DETACH_NAME_OFFSET, nullptr);
  if (!request_pid(request, &pid) || !request_int(request, 5, &unused) || name == nullptr) {
    return MNG_ERR_REQUEST;
  }
  register_and_sweep(pid);
  ResultCode result = proc_remove_name(pid, name);
  if (result == MNG_ERR_NOENTRY) result = MNG_OK;  // a name not held counts as released

  ReplyBuilder reply(REQ_DETACH_USER);
  reply.set_result(result);
  reply.send();
  proc_sweep(pid, 0);
  return MNG_OK;
}
