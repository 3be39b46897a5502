// Handler of the attach request (REQ_ATTACH_USER): finds a user and holds
// the user's name for the calling process, so that the user cannot be
// deleted while the process uses it.
#include <unistd.h>

#include <cstring>

#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"
#include "userdb/lookup.h"

namespace {

constexpr size_t FLAG_SIZE = 1;  // the flag byte before the name, not used
// The directory follows 9 bytes of frame and needs its NUL.
constexpr size_t ATTACH_DIR_MAX = MSG_MAX - 10;

}  // namespace

ResultCode handle_attach_user(const Request& request) {
  ByteReader fields = request_reader(request);
  int32_t pid = 0;
  int32_t unused = 0;
  const char* name = nullptr;
  if (!request_head(&fields, &pid) || !fields.le32(&unused) || !fields.skip(FLAG_SIZE) ||
      !fields.string(&name)) {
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
