// Handler of the directory request (REQ_GET_SERVER_DIR): the server
// library directory, whatever the registration gave, with the
// registration's status as result.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"

char lib_server_dir[PATH_BUFFER_SIZE] = "";

ResultCode handle_get_server_dir(const Request& request) {
  ByteReader fields = request_reader(request);
  int32_t pid = 0;
  if (!request_head(&fields, &pid)) return MNG_ERR_REQUEST;
  ResultCode result = register_and_sweep(pid);
  ReplyBuilder reply(REQ_GET_SERVER_DIR);
  reply.set_result(result);
  reply.add_string(lib_server_dir);
  reply.send();
  return result;
}
