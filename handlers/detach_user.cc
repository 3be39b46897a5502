// Handler of the detach request (REQ_DETACH_USER): the calling process
// releases a user name it held.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"

ResultCode handle_detach_user(const Request& request) {
  ByteReader fields = request_reader(request);
  int32_t pid = 0;
  int32_t unused = 0;
  const char* name = nullptr;
  if (!request_head(&fields, &pid) || !fields.le32(&unused) || !fields.string(&name)) {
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
