// Handler of the delete request (REQ_DELETE_USER): refused while any
// registered process holds the name; otherwise the user leaves the
// database in one journaled change (userdb/store.h), and then the user's
// directory is removed, unless another user still has it.
#include <cstring>

#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "handlers/shared_dir.h"
#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/store.h"
#include "userdir/userdir.h"

ResultCode handle_delete_user(const Request& request) {
  NameRequest decoded;
  if (!decode_name_request(request.bytes, request.length, &decoded)) return MNG_ERR_REQUEST;
  const char* name = decoded.name;

  ResultCode result = register_if_ok(decoded.length == 0 ? MNG_ERR_REQUEST : MNG_OK, decoded.pid);
  if (result == MNG_OK && proc_name_held(name)) result = MNG_ERR_BUSY;

  UniqueFile stream;
  if (result == MNG_OK) {
    stream.reset(udb_open(1));
    if (!stream) result = MNG_ERR_FILE;
  }
  char dir[PATH_BUFFER_SIZE] = "";
  uint32_t first = 0, last = 0, prev = 0;
  if (result == MNG_OK) result = udb_find_user(stream.get(), name, dir, &first, &last, &prev);
  bool dir_is_own = false;
  if (result == MNG_OK) {
    char default_dir[PATH_BUFFER_SIZE];
    dir_is_own = user_dir_path(name, default_dir) == 0 || strcmp(default_dir, dir) != 0 ||
                 default_dir_taken(stream.get(), name, dir) == MNG_OK;
    result = udb_remove_user(stream.get(), name, first, last, prev);
  }
  stream.reset();
  if (result == MNG_OK && dir_is_own) user_dir_remove(name, dir);

  ReplyFrame reply(REQ_DELETE_USER);
  encode_name_reply(result, name, nullptr, &reply);
  send_reply(reply);
  return MNG_OK;
}
