// Handler of the delete request: refused while any registered process
// holds the name; otherwise the user leaves its bucket chain and its
// records go to the free list together, so no record is ever both linked
// and free, not even after a crash.
#include <cstring>

#include "registry/proc.h"
#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdb/requests.h"
#include "userdir/userdir.h"

namespace {

constexpr uint32_t NEXT_CHUNK_FIELD = 8;

bool name_is_held(const char* name) {
  for (ProcessEntry* entry = proc_head; entry != nullptr; entry = entry->next) {
    for (HeldName* held = entry->first; held != nullptr; held = held->next) {
      if (strcmp(held->name, name) == 0) return true;
    }
  }
  return false;
}

// Unlinks the user at first (whose predecessor is prev) from its bucket
// chain and puts its records, first to last, on the front of the free list,
// in one journaled change.
ResultCode remove_user(FILE* stream, const char* name, uint32_t first, uint32_t last,
                       uint32_t prev) {
  UserRecord record{};
  // A user that points back at itself can only come from damage; unlinking
  // it would leave a freed record at the head of its chain.
  if (fseek(stream, first, SEEK_SET) != 0 || udb_read_links(&record, stream) != 16 ||
      record.next_user == first) {
    return MNG_ERR_FILE;
  }
  UdbChange change;
  change.put_be32(udb_link_position(prev, name), record.next_user);
  change.put_be32(last + NEXT_CHUNK_FIELD, udb_free_head(stream));
  change.put_be32(UDB_FREE_HEAD_OFFSET, first);
  return change.commit(stream);
}

}  // namespace

ResultCode handle_delete_user(const Request& request) {
  int32_t pid = 0;
  int name_length = 0;
  const char* name = nullptr;
  if (!request_pid_and_name(request, &pid, &name, &name_length)) return MNG_ERR_REQUEST;

  ResultCode result = register_if_ok(name_length == 0 ? MNG_ERR_REQUEST : MNG_OK, pid);
  if (result == MNG_OK && name_is_held(name)) result = MNG_ERR_BUSY;

  UniqueFile stream;
  if (result == MNG_OK) {
    stream.reset(udb_open(1));
    if (!stream) result = MNG_ERR_FILE;
  }
  char dir[PATH_BUFFER_SIZE] = "";
  uint32_t first = 0, last = 0, prev = 0;
  if (result == MNG_OK) result = udb_find_user(stream.get(), name, dir, &first, &last, &prev);
  if (result == MNG_OK) result = remove_user(stream.get(), name, first, last, prev);
  stream.reset();
  if (result == MNG_OK) user_dir_remove(name, dir);

  ReplyBuilder reply(REQ_DELETE_USER);
  reply.set_result(result);
  reply.add_string(name);
  reply.send();
  return MNG_OK;
}
