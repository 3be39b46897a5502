// Handlers of the directory and information requests: both answer whatever
// the registration gave, carrying the registration's status as result.
#include <unistd.h>

#include "daemon/state.h"
#include "registry/requests.h"
#include "registry/slots.h"

namespace {

// Room for the host name in the information reply (13 bytes come before it).
constexpr int HOST_NAME_FIELD = 2034;

}  // namespace

ResultCode handle_get_server_dir(const Request& request) {
  int32_t pid = 0;
  if (!request_pid(request, &pid)) return MNG_ERR_REQUEST;
  ResultCode result = register_and_sweep(pid);
  ReplyBuilder reply(REQ_GET_SERVER_DIR);
  reply.set_result(result);
  reply.add_string(lib_server_dir);
  reply.send();
  return result;
}

ResultCode handle_get_server_info(const Request& request) {
  int32_t pid = 0;
  if (!request_pid(request, &pid)) return MNG_ERR_REQUEST;
  ResultCode result = register_and_sweep(pid);
  char host[HOST_NAME_FIELD + 1] = {};
  if (gethostname(host, HOST_NAME_FIELD) != 0) host[0] = '\0';
  host[HOST_NAME_FIELD] = '\0';
  ReplyBuilder reply(REQ_GET_SERVER_INFO);
  reply.set_result(result);
  reply.add_int(static_cast<int32_t>(FORMAT_VERSION));
  reply.add_int(slot_capacity);
  reply.add_string(host);
  reply.send();
  return result;
}
