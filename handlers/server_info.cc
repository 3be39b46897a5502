// Handler of the information request (REQ_GET_SERVER_INFO): format
// version, slot capacity and host name, whatever the registration gave,
// with the registration's status as result.
#include <unistd.h>

#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/slots.h"

Outcome handle_get_server_info(const Request& request) {
  int32_t pid = 0;
  if (!decode_request_head(request.bytes, request.length, &pid)) return unanswered(MNG_ERR_REQUEST);
  ResultCode result = register_and_sweep(pid);
  char host[INFO_REPLY_HOST_MAX + 1] = {};
  if (gethostname(host, INFO_REPLY_HOST_MAX) != 0) host[0] = '\0';
  host[INFO_REPLY_HOST_MAX] = '\0';
  ReplyFrame reply(REQ_GET_SERVER_INFO);
  encode_server_info_reply(result, static_cast<int32_t>(FORMAT_VERSION), slot_capacity, host,
                           &reply);
  return answered(result, reply);
}
