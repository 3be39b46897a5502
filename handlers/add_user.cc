// Handler of the add request (REQ_ADD_USER): the user's directory first,
// then the user's records, in one journaled change (userdb/store.h); a
// directory made for records that could not be written is removed again.
// A name whose directory another user of the database has, or whose
// directory exists already, is refused as existing: the directory is made
// afresh or not at all, so no two names ever share one.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "handlers/shared_dir.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/store.h"
#include "userdir/userdir.h"

Outcome handle_add_user(const Request& request) {
  NameRequest decoded;
  if (!decode_name_request(request.bytes, request.length, &decoded)) return unanswered(MNG_ERR_REQUEST);
  const char* name = decoded.name;
  const char* dir_string = decoded.dir;  // null when the string has no NUL
  bool complete = decoded.length > 0 && dir_string != nullptr;
  ResultCode result = register_if_ok(complete ? MNG_OK : MNG_ERR_REQUEST, decoded.pid);
  if (dir_string == nullptr) dir_string = "";

  UniqueFile stream;
  if (result == MNG_OK) {
    stream.reset(udb_open(1));
    if (!stream) result = MNG_ERR_FILE;
  }
  uint32_t prev_user = 0;
  if (result == MNG_OK) {
    ResultCode found = udb_find_user(stream.get(), name, nullptr, nullptr, nullptr, &prev_user);
    result = found == MNG_OK ? MNG_ERR_EXISTS : found == MNG_ERR_NOUSER ? MNG_OK : found;
  }
  char dir[PATH_BUFFER_SIZE];
  if (result == MNG_OK && user_dir_path(name, dir) == 0) result = MNG_ERR_FILE;
  if (result == MNG_OK) result = dir_taken_by_other(stream.get(), name, dir);
  if (result == MNG_OK) {
    dir_string = "";
    result = user_dir_create_new(name);
    if (result == MNG_OK) {
      result = udb_store_user(stream.get(), name, prev_user);
      if (result != MNG_OK) user_dir_remove(name, "");
    }
  }
  stream.reset();

  ReplyFrame reply(REQ_ADD_USER);
  encode_name_reply(result, name, dir_string, &reply);
  return answered(result, reply);
}
