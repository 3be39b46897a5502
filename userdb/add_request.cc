// Handler of the add request: the user's directory first, then the user's
// records. The records, the free-list head and the link into the bucket
// chain change together in one journaled change, so the database never
// holds a user under a prefix of the requested name, loses a record, or
// keeps half an add after a crash.
#include <algorithm>
#include <cstring>
#include <vector>

#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdb/requests.h"
#include "userdir/userdir.h"

namespace {

constexpr int NAME_OFFSET = 5;

// Positions for count records: the free records first, in free-list order,
// then after the last whole record of the file. *free_head gets what the
// free list starts with afterwards. False on a damaged free list.
bool take_positions(FILE* stream, size_t count, std::vector<uint32_t>* positions,
                    uint32_t* free_head) {
  long size = udb_file_size(stream);
  if (size < UDB_HEADER_SIZE) return false;
  uint32_t head = udb_free_head(stream);
  while (positions->size() < count && head != 0) {
    UserRecord links{};
    if (!udb_is_record(head, size) ||
        std::find(positions->begin(), positions->end(), head) != positions->end() ||
        fseek(stream, head, SEEK_SET) != 0 || udb_read_links(&links, stream) != 16) {
      return false;
    }
    positions->push_back(head);
    head = links.next_chunk;
  }
  *free_head = head;
  // A partial record at the end, left by a failed write, is written over.
  long end = UDB_HEADER_SIZE + (size - UDB_HEADER_SIZE) / UDB_RECORD_SIZE * UDB_RECORD_SIZE;
  while (positions->size() < count) {
    if (end > static_cast<long>(UINT32_MAX) - UDB_RECORD_SIZE) return false;
    positions->push_back(static_cast<uint32_t>(end));
    end += UDB_RECORD_SIZE;
  }
  return true;
}

// Writes the records of name and links the first at the tail of its bucket
// chain, after prev_user (0: the bucket is empty).
ResultCode store_user(FILE* stream, const char* name, uint32_t prev_user) {
  size_t length = strlen(name);
  size_t count = (length + UDB_NAME_PART - 1) / UDB_NAME_PART;
  std::vector<uint32_t> positions;
  uint32_t free_head = 0;
  if (!take_positions(stream, count, &positions, &free_head)) return MNG_ERR_FILE;

  UdbChange change;
  for (size_t i = 0; i < count; ++i) {
    UserRecord record{};
    record.next_chunk = i + 1 < count ? positions[i + 1] : 0;
    record.prev_chunk = i > 0 ? positions[i - 1] : 0;
    size_t part = std::min<size_t>(UDB_NAME_PART, length - i * UDB_NAME_PART);
    memcpy(record.name_part, name + i * UDB_NAME_PART, part);
    unsigned char bytes[UDB_RECORD_SIZE];
    udb_encode_record(&record, bytes);
    change.put(positions[i], bytes, UDB_RECORD_SIZE);
  }
  change.put_be32(UDB_FREE_HEAD_OFFSET, free_head);
  change.put_be32(udb_link_position(prev_user, name), positions[0]);
  return change.commit(stream);
}

}  // namespace

ResultCode handle_add_user(const Request& request) {
  int32_t pid = 0;
  int name_length = 0;
  const char* name = nullptr;
  if (!request_pid_and_name(request, &pid, &name, &name_length)) return MNG_ERR_REQUEST;
  const char* dir_string = request_string(request, NAME_OFFSET + name_length + 1, nullptr);
  ResultCode result =
      register_if_ok(name_length == 0 || dir_string == nullptr ? MNG_ERR_REQUEST : MNG_OK, pid);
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
  if (result == MNG_OK) {
    dir_string = "";
    result = user_dir_create(name, "");
    if (result == MNG_OK) {
      result = store_user(stream.get(), name, prev_user);
      if (result != MNG_OK) user_dir_remove(name, "");
    }
  }
  stream.reset();

  ReplyBuilder reply(REQ_ADD_USER);
  reply.set_result(result);
  reply.add_name_and_string(name, dir_string);
  reply.send();
  return MNG_OK;
}
