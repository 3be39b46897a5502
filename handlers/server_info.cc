// Handler of the information request (REQ_GET_SERVER_INFO): format
// version, slot capacity and host name, whatever the registration gave,
// with the registration's status as result.
#include <unistd.h>

#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/slots.h"

namespace {

// Room for the host name in the information reply (13 bytes come before it).
constexpr int HOST_NAME_FIELD = 2034;

}  // namespace

ResultCode handle_get_server_info(const Request& request) {
  ByteReader fields = request_reader(request);
  int32_t pid = 0;
  if (!request_head(&fields, &pid)) return MNG_ERR_REQUEST;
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
