// Handler of the add request (REQ_ADD_USER): the user's directory first,
// then the user's records, in one journaled change (userdb/store.h); a
// directory made for records that could not be written is removed again.
// A name whose directory another user of the database has (however it is
// spelled or linked) is refused as existing; an existing directory that no
// user has is reused, filled again from the originals; anything else at
// its name is refused (MNG_ERR_DIR) and left as it was.
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/store.h"
#include "userdb/user_dirs.h"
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
  JudgedDir judged;
  DirEntry staged;  // the new directory under its staging name until the user is stored
  DirVerdict verdict = DirVerdict::REFUSED;
  if (result == MNG_OK) {
    dir_string = "";
    verdict = udb_judge_user_dir(stream.get(), name, dir, &judged);
    switch (verdict) {
      case DirVerdict::OWN: result = user_dir_refill_at(judged.fd.get(), name); break;
      case DirVerdict::MISSING: result = user_dir_create_staged(name, &staged); break;
      case DirVerdict::SHARED: result = MNG_ERR_EXISTS; break;
      case DirVerdict::REFUSED: result = MNG_ERR_DIR; break;
      case DirVerdict::UNREADABLE: result = MNG_ERR_FILE; break;
    }
  }
  if (result == MNG_OK) {
    result = udb_store_user(stream.get(), name, prev_user);
    // The directory takes its name once the user is stored (a crash in
    // between is finished at start-up); only a directory this add made
    // goes again, a reused one stays. A stored user whose directory could
    // not take its name gets it afresh from the next prepare.
    if (result == MNG_OK && staged.parent && user_dir_commit_staged(name, staged) != MNG_OK) {
      user_dir_discard_staged(staged);
    }
    if (result != MNG_OK) user_dir_discard_staged(staged);
  }
  stream.reset();

  ReplyFrame reply(REQ_ADD_USER);
  encode_name_reply(result, name, dir_string, &reply);
  return answered(result, reply);
}
