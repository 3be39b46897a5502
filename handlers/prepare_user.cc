// Handler of the prepare request (REQ_PREPARE_USER): makes sure the user's
// settings file is in place, relocating a fresh copy of the original when
// it is missing, into a directory the user may have. The user database is
// only read.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/user_dirs.h"
#include "userdir/dir_rule.h"
#include "userdir/relocate.h"

namespace {

// True when dir holds a settings file the daemon can read. The test follows
// no link the user could have planted, in the directory's path or at the
// file, and does not wait on a FIFO; anything else counts as missing.
bool settings_file_present(const char* dir) {
  std::string path = std::string(dir) + settings_file_name;
  return static_cast<bool>(open_regular_read_trusted(path.c_str()));
}

// Writes the user's files into dir when the daemon may: a directory the
// rule allows by what was opened and no other user has, written through
// the descriptor it was judged on. A missing default directory is made.
ResultCode relocate_into(const char* name, const char* dir) {
  char canonical[PATH_BUFFER_SIZE];
  UniqueFile stream(udb_open(0));
  JudgedDir judged;
  if (!stream || user_dir_canonical(name, dir, canonical) == 0) return MNG_ERR_DIR;
  switch (udb_judge_user_dir(stream.get(), name, canonical, &judged)) {
    case DirVerdict::OWN:
      return settings_relocate_at(name, dir, judged.fd.get());
    case DirVerdict::MISSING:
      return settings_relocate(name, dir);
    default:
      return MNG_ERR_DIR;
  }
}

}  // namespace

Outcome handle_prepare_user(const Request& request) {
  NameRequest decoded;
  if (!decode_name_request(request.bytes, request.length, &decoded)) return unanswered(MNG_ERR_REQUEST);
  const char* name = decoded.name;

  ResultCode result = register_if_ok(decoded.length == 0 ? MNG_ERR_REQUEST : MNG_OK, decoded.pid);

  char dir[PATH_BUFFER_SIZE] = "";
  if (result == MNG_OK) {
    result = udb_find_user(nullptr, name, dir, nullptr, nullptr, nullptr);
    if (result != MNG_OK) dir[0] = '\0';
  }
  // The reply must carry the name and the directory within MSG_MAX bytes.
  if (result == MNG_OK && !name_reply_fits(static_cast<size_t>(decoded.length), strlen(dir))) {
    result = MNG_ERR_RANGE;
    dir[0] = '\0';
  }
  if (result == MNG_OK && !settings_file_present(dir)) {
    result = settings_can_name(dir) ? relocate_into(name, dir) : MNG_ERR_DIRNAME;
  }
  ReplyFrame reply(REQ_PREPARE_USER);
  encode_name_reply(result, name, dir, &reply);
  return answered(result, reply);
}
