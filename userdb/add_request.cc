// Handler of the add request: the user's directory first, then the user's
// records, each written before anything points to it. A failure after the
// directory was made takes everything back, so the database never holds a
// user under a prefix of the requested name and never loses a record.
#include <cstring>
#include <vector>

#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdb/requests.h"
#include "userdir/userdir.h"

namespace {

constexpr int NAME_OFFSET = 5;

UserRecord name_record(const char* part, size_t left, uint32_t prev_chunk) {
  UserRecord record{};
  record.prev_chunk = prev_chunk;
  memcpy(record.name_part, part, left < UDB_NAME_PART ? left : UDB_NAME_PART);
  return record;
}

bool write_links_at(FILE* stream, uint32_t pos, const UserRecord& links) {
  return fseek(stream, pos, SEEK_SET) == 0 && udb_write_links(&links, stream) == 16 &&
         fflush(stream) == 0;
}

bool read_links_at(FILE* stream, uint32_t pos, UserRecord* links) {
  return fseek(stream, pos, SEEK_SET) == 0 && udb_read_links(links, stream) == 16;
}

bool write_bucket_head(FILE* stream, int bucket, uint32_t pos) {
  return fseek(stream, UDB_BUCKET_OFFSET + 4L * bucket, SEEK_SET) == 0 &&
         write_be32(stream, pos) == 4 && fflush(stream) == 0;
}

// Writes one record the way udb_put_record does and notes the position it
// took from the free list even when the write then fails.
uint32_t put_record(FILE* stream, const UserRecord& record, ResultCode* status,
                    std::vector<uint32_t>* taken) {
  uint32_t free_before = udb_free_head(stream);
  uint32_t pos = udb_put_record(stream, &record, status);
  if (pos != 0) {
    taken->push_back(pos);
  } else if (free_before != 0 && udb_free_head(stream) != free_before) {
    taken->push_back(free_before);
  }
  return pos;
}

// Points the chain at link_from (the previous user, or the bucket head when
// 0) at pos.
bool link_user(FILE* stream, int bucket, uint32_t link_from, uint32_t pos) {
  if (link_from == 0) return write_bucket_head(stream, bucket, pos);
  UserRecord links{};
  if (!read_links_at(stream, link_from, &links)) return false;
  links.next_user = pos;
  return write_links_at(stream, link_from, links);
}

// Gives every taken record back to the free list, in the order taken.
void return_records(FILE* stream, const std::vector<uint32_t>& taken) {
  if (taken.empty()) return;
  uint32_t head = udb_free_head(stream);
  for (size_t i = taken.size(); i-- > 0;) {
    UserRecord links{};
    read_links_at(stream, taken[i], &links);
    links.next_chunk = i + 1 < taken.size() ? taken[i + 1] : head;
    write_links_at(stream, taken[i], links);
  }
  if (fseek(stream, UDB_FREE_HEAD_OFFSET, SEEK_SET) == 0) write_be32(stream, taken[0]);
  fflush(stream);
}

// Writes the records of name and links them; on failure takes them back.
ResultCode store_user(FILE* stream, const char* name, uint32_t prev_user) {
  int bucket = udb_hash(name);
  size_t length = strlen(name);
  std::vector<uint32_t> taken;
  ResultCode status = MNG_ERR_WRITE;

  uint32_t first = put_record(stream, name_record(name, length, 0), &status, &taken);
  bool linked = first != 0 && link_user(stream, bucket, prev_user, first);
  bool ok = linked;
  uint32_t previous = first;
  for (size_t done = UDB_NAME_PART; ok && done < length; done += UDB_NAME_PART) {
    uint32_t pos = put_record(stream, name_record(name + done, length - done, previous), &status,
                              &taken);
    UserRecord links{};
    ok = pos != 0 && read_links_at(stream, previous, &links);
    if (ok) {
      links.next_chunk = pos;
      ok = write_links_at(stream, previous, links);
    }
    previous = pos;
  }
  if (ok) ok = udb_sync(stream);
  if (ok) return MNG_OK;

  if (linked) link_user(stream, bucket, prev_user, 0);
  return_records(stream, taken);
  udb_sync(stream);
  return MNG_ERR_WRITE;
}

}  // namespace

ResultCode handle_add_user(const Request& request) {
  int32_t pid = 0;
  int name_length = 0;
  const char* name = request_string(request, NAME_OFFSET, &name_length);
  if (!request_pid(request, &pid) || name == nullptr) return MNG_ERR_REQUEST;
  const char* dir_string = request_string(request, NAME_OFFSET + name_length + 1, nullptr);

  ResultCode result = MNG_OK;
  if (name_length == 0 || dir_string == nullptr) result = MNG_ERR_REQUEST;
  if (dir_string == nullptr) dir_string = "";
  if (result == MNG_OK) result = register_and_sweep(pid);
  else proc_sweep(pid, 0);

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
  reply.add_string(name);
  reply.add_string(dir_string);
  reply.send();
  return MNG_OK;
}
