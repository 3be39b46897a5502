// Handler of the directory request (REQ_GET_SERVER_DIR): the server
// library directory, whatever the registration gave, with the
// registration's status as result.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"

char lib_server_dir[PATH_BUFFER_SIZE] = "";

Outcome handle_get_server_dir(const Request& request) {
  int32_t pid = 0;
  if (!decode_request_head(request.bytes, request.length, &pid)) return unanswered(MNG_ERR_REQUEST);
  ResultCode result = register_and_sweep(pid);
  ReplyFrame reply(REQ_GET_SERVER_DIR);
  encode_server_dir_reply(result, lib_server_dir, &reply);
  return answered(result, reply);
}
