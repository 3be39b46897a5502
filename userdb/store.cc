#include "userdb/store.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/record.h"

namespace {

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
        fseek(stream, head, SEEK_SET) != 0 || udb_read_links(&links, stream) != UDB_LINKS_SIZE) {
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

}  // namespace

ResultCode udb_store_user(FILE* stream, const char* name, uint32_t prev_user, Durability durability) {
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
  return change.commit(stream, durability);
}

ResultCode udb_remove_user(FILE* stream, const char* name, uint32_t first, uint32_t last,
                           uint32_t prev) {
  UserRecord record{};
  // A user that points back at itself can only come from damage; unlinking
  // it would leave a freed record at the head of its chain.
  if (fseek(stream, first, SEEK_SET) != 0 || udb_read_links(&record, stream) != UDB_LINKS_SIZE ||
      record.next_user == first) {
    return MNG_ERR_FILE;
  }
  UdbChange change;
  change.put_be32(udb_link_position(prev, name), record.next_user);
  change.put_be32(last + UDB_NEXT_CHUNK_FIELD, udb_free_head(stream));
  change.put_be32(UDB_FREE_HEAD_OFFSET, first);
  return change.commit(stream);
}
