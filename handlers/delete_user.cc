// Handler of the delete request (REQ_DELETE_USER): refused while any
// registered process holds the name; otherwise the user leaves the
// database in one journaled change (userdb/store.h), and then the user's
// directory is removed, unless the directory rule forbids what was opened
// or another user has it too. Outside the users' directory only what the
// service put there goes, and the directory only when that empties it.
#include <string>

#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/store.h"
#include "userdb/user_dirs.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

Outcome handle_delete_user(const Request& request) {
  NameRequest decoded;
  if (!decode_name_request(request.bytes, request.length, &decoded)) return unanswered(MNG_ERR_REQUEST);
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
  JudgedDir judged;
  std::string entry_name;
  bool buried = false;
  bool dir_is_own = false;
  char canonical[PATH_BUFFER_SIZE] = "";
  if (result == MNG_OK) {
    // A directory the rule does not allow, or one that another user has
    // (or may have: the database cannot tell), stays where it is.
    dir_is_own = user_dir_canonical(name, dir, canonical) > 0 &&
                 udb_judge_user_dir(stream.get(), name, canonical, &judged) == DirVerdict::OWN;
    // A directory in the users' directory takes its staging name first,
    // so that a crash after the user is gone leaves no directory that
    // start-up cannot tell from a user's, and one before is given back.
    entry_name = judged.entry.name;
    buried = dir_is_own && judged.in_users_dir && user_dir_bury(judged.fd.get(), &judged.entry);
    result = udb_remove_user(stream.get(), name, first, last, prev);
    if (result != MNG_OK && buried) user_dir_unbury(&judged.entry, entry_name);
  }
  stream.reset();
  if (result == MNG_OK && dir_is_own) {
    if (judged.in_users_dir) {
      // What could not be removed stays under its own name, where the
      // administrator looks for it; what was removed takes its record along.
      if (user_dir_remove_at(std::move(judged.fd), judged.entry) != MNG_OK) {
        if (buried) user_dir_unbury(&judged.entry, entry_name);
      } else if (buried) {
        user_dir_drop_record(judged.entry.parent.get(), judged.entry.name);
      }
    } else {
      user_dir_remove_service_files_at(std::move(judged.fd), judged.entry);
    }
  }

  ReplyFrame reply(REQ_DELETE_USER);
  encode_name_reply(result, name, nullptr, &reply);
  return answered(result, reply);
}
