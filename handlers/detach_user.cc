// Handler of the detach request (REQ_DETACH_USER): the calling process
// releases a user name it held.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"

Outcome handle_detach_user(const Request& request) {
  HoldRequest decoded;
  if (!decode_detach_request(request.bytes, request.length, &decoded)) return unanswered(MNG_ERR_REQUEST);
  register_and_sweep(decoded.pid);
  ResultCode result = proc_remove_name(decoded.pid, decoded.name);
  if (result == MNG_ERR_NOENTRY) result = MNG_OK;  // a name not held counts as released

  ReplyFrame reply(REQ_DETACH_USER);
  encode_detach_reply(result, &reply);
  Outcome outcome = answered(MNG_OK, reply);
  outcome.sweep_after_reply = decoded.pid;
  return outcome;
}
