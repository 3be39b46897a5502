// Handler of the attach request (REQ_ATTACH_USER): finds a user and holds
// the user's name for the calling process, so that the user cannot be
// deleted while the process uses it.
#include <unistd.h>

#include <cstring>

#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"
#include "userdb/lookup.h"

ResultCode handle_attach_user(const Request& request) {
  HoldRequest decoded;
  if (!decode_attach_request(request.bytes, request.length, &decoded)) {
    return MNG_ERR_REQUEST;  // malformed: no registration, no reply
  }
  int32_t pid = decoded.pid;
  const char* name = decoded.name;
  char dir[PATH_BUFFER_SIZE] = "";
  ResultCode result = udb_find_user(nullptr, name, dir, nullptr, nullptr, nullptr);
  if (result == MNG_OK && strlen(dir) > ATTACH_REPLY_DIR_MAX) result = MNG_ERR_RANGE;
  if (result == MNG_OK) {
    result = proc_add_name(pid, name);
  } else {
    dir[0] = '\0';
  }
  proc_sweep(pid, 0);

  ReplyFrame reply(REQ_ATTACH_USER);
  encode_attach_reply(result, static_cast<int32_t>(getpid()), dir, &reply);
  send_reply(reply);
  return result;
}
