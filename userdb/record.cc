#include "userdb/record.h"

#include <cstring>

#include "base/byte_order.h"
#include "userdb/header.h"

namespace {

// Links that were not read whole are 0, so no caller can follow them.
void decode_links(const unsigned char* bytes, size_t count, UserRecord* record) {
  uint32_t* links[] = {&record->next_user, &record->dir_pos, &record->next_chunk,
                       &record->prev_chunk};
  for (size_t i = 0; i < 4; ++i) *links[i] = count >= 4 * (i + 1) ? be32_get(bytes + 4 * i) : 0;
}

void encode_links(const UserRecord* record, unsigned char* bytes) {
  be32_put(record->next_user, bytes);
  be32_put(record->dir_pos, bytes + 4);
  be32_put(record->next_chunk, bytes + 8);
  be32_put(record->prev_chunk, bytes + 12);
}

bool seek_to(FILE* stream, long pos) { return fseek(stream, pos, SEEK_SET) == 0; }

bool read_free_head(FILE* stream, uint32_t* head) {
  return seek_to(stream, UDB_FREE_HEAD_OFFSET) && read_be32(stream, head) == 4;
}

}  // namespace

int udb_read_record(UserRecord* record, FILE* stream) {
  if (record == nullptr || stream == nullptr) return 0;
  unsigned char bytes[UDB_RECORD_SIZE] = {};
  size_t count = fread(bytes, 1, sizeof bytes, stream);
  decode_links(bytes, count, record);
  memcpy(record->name_part, bytes + UDB_LINKS_SIZE, UDB_NAME_PART);
  return static_cast<int>(count);
}

int udb_write_record(const UserRecord* record, FILE* stream) {
  if (record == nullptr || stream == nullptr) return 0;
  unsigned char bytes[UDB_RECORD_SIZE];
  encode_links(record, bytes);
  memcpy(bytes + UDB_LINKS_SIZE, record->name_part, UDB_NAME_PART);
  return static_cast<int>(fwrite(bytes, 1, sizeof bytes, stream));
}

int udb_read_links(UserRecord* record, FILE* stream) {
  if (record == nullptr || stream == nullptr) return 0;
  unsigned char bytes[UDB_LINKS_SIZE] = {};
  size_t count = fread(bytes, 1, sizeof bytes, stream);
  decode_links(bytes, count, record);
  return static_cast<int>(count);
}

int udb_hash(const char* name) {
  if (name == nullptr || name[0] == '\0') return MNG_ERR_PARAM;
  size_t length = strlen(name);
  auto low5 = [name](size_t i) { return static_cast<uint32_t>(name[i] & 0x1F); };
  if (length == 1) return static_cast<int>(low5(0));
  uint32_t v = low5(length - 1) << 15 | low5(length - 2) << 10 | low5(1) << 5 | low5(0);
  return static_cast<int>(v % UDB_BUCKETS);
}

uint32_t udb_free_head(FILE* stream) {
  UniqueFile own;
  if (stream == nullptr) {
    own.reset(udb_open(0));
    if (!own) return 0;
    stream = own.get();
  }
  uint32_t head = 0;
  return read_free_head(stream, &head) ? head : 0;
}

uint32_t udb_link_position(uint32_t prev_user, const char* name) {
  return prev_user != 0 ? prev_user : UDB_BUCKET_OFFSET + 4 * udb_hash(name);
}

long udb_file_size(FILE* stream) {
  if (stream == nullptr || fseek(stream, 0, SEEK_END) != 0) return -1;
  return ftell(stream);
}

bool udb_is_record(uint32_t pos, long file_size) {
  return pos >= UDB_HEADER_SIZE && (pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE == 0 &&
         static_cast<long>(pos) + UDB_RECORD_SIZE <= file_size;
}

void udb_encode_record(const UserRecord* record, unsigned char out[UDB_RECORD_SIZE]) {
  encode_links(record, out);
  memcpy(out + UDB_LINKS_SIZE, record->name_part, UDB_NAME_PART);
}

void udb_decode_record(const unsigned char bytes[UDB_RECORD_SIZE], UserRecord* record) {
  decode_links(bytes, UDB_RECORD_SIZE, record);
  memcpy(record->name_part, bytes + UDB_LINKS_SIZE, UDB_NAME_PART);
}
