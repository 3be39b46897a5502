// Request frames: code byte, the caller's pid as 4 little-endian bytes,
// then the request's own fields.
#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"
#include "client/wire.h"

namespace {

constexpr size_t UNUSED_SIZE = 4;  // the value attach and detach carry and nobody reads
constexpr size_t FLAG_SIZE = 1;    // the attach's flag byte, which the daemon does not act on

// Writes 5 bytes with no check of room, so callers must have made sure of it.
void put_head(int code, int32_t pid, unsigned char* out) {
  out[0] = static_cast<unsigned char>(code);
  put_le32(pid, out + 1);
}

// A frame of head, zeroed filler of fill bytes, and the strings given
// (a null second string is left out); 0 when it would not fit.
int put_strings(int code, int32_t pid, size_t fill, const char* first, const char* second,
                unsigned char* out) {
  if (first == nullptr) return 0;
  // A string with no NUL in its first MSG_MAX bytes counts as MSG_MAX + 1, which the total below
  // refuses, so the copies only ever take terminated strings, NUL included.
  size_t first_size = strnlen(first, MSG_MAX) + 1;
  size_t second_size = second == nullptr ? 0 : strnlen(second, MSG_MAX) + 1;
  size_t total = FRAME_HEAD_SIZE + fill + first_size + second_size;
  // Tested before the first write, which is what leaves out untouched on failure. An attach has 5
  // bytes of head and 5 of filler, so its name may have at most MSG_MAX - 11 bytes.
  if (total > static_cast<size_t>(MSG_MAX)) return 0;
  put_head(code, pid, out);
  unsigned char* at = out + FRAME_HEAD_SIZE;
  memset(at, 0, fill);
  memcpy(at + fill, first, first_size);
  if (second != nullptr) memcpy(at + fill + first_size, second, second_size);
  return static_cast<int>(total);
}

ByteReader frame_reader(const unsigned char* bytes, int length) {
  return ByteReader(bytes, bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
}

// The code byte is skipped unread: the caller must already have chosen the decoder that suits the
// request.
bool take_head(ByteReader* fields, int32_t* pid) { return fields->skip(1) && fields->le32(pid); }

}  // namespace

int encode_pid_request(int code, int32_t pid, unsigned char* out) {
  put_head(code, pid, out);
  return FRAME_HEAD_SIZE;
}

int encode_name_request(int code, int32_t pid, const char* name, const char* dir,
                        unsigned char* out) {
  return put_strings(code, pid, 0, name, dir, out);
}

int encode_attach_request(int32_t pid, const char* name, unsigned char* out) {
  return encode_attach_request(pid, name, 0, out);
}

int encode_attach_request(int32_t pid, const char* name, unsigned char flag, unsigned char* out) {
  int length = put_strings(REQ_ATTACH_USER, pid, UNUSED_SIZE + FLAG_SIZE, name, nullptr, out);
  // The flag is the last filler byte, at offset 9, just before the name. It is set only on
  // success, since after a 0 nothing may be written.
  if (length > 0) out[FRAME_HEAD_SIZE + UNUSED_SIZE] = flag;
  return length;
}

int encode_detach_request(int32_t pid, const char* name, unsigned char* out) {
  return put_strings(REQ_DETACH_USER, pid, UNUSED_SIZE, name, nullptr, out);
}

int encode_status_request(int32_t pid, const StatusCursor& at, unsigned char* out) {
  put_head(REQ_GET_STATUS, pid, out);
  int length = FRAME_HEAD_SIZE;
  // The fields land at offsets 5, 9, 13 and 17, giving a frame of 21 bytes. The order must match
  // decode_status_request.
  for (int32_t v : {at.process, at.name, at.byte, at.pid}) {
    put_le32(v, out + length);
    length += 4;
  }
  return length;
}

bool decode_request_head(const unsigned char* bytes, int length, int32_t* pid) {
  ByteReader fields = frame_reader(bytes, length);
  return take_head(&fields, pid);
}

bool decode_name_request(const unsigned char* bytes, int length, NameRequest* out) {
  ByteReader fields = frame_reader(bytes, length);
  size_t name_length = 0;
  if (!take_head(&fields, &out->pid) || !fields.string(&out->name, &name_length)) return false;
  out->length = static_cast<int>(name_length);
  // A missing second string is no failure, as a delete or prepare has none. dir is cleared so that
  // a reused struct keeps no old pointer.
  if (!fields.string(&out->dir)) out->dir = nullptr;
  return true;
}

bool decode_attach_request(const unsigned char* bytes, int length, HoldRequest* out) {
  ByteReader fields = frame_reader(bytes, length);
  // Skips the same filler that encode_attach_request writes, so the name is read from offset 10;
  // in a detach, which has no flag byte, it is at 9.
  return take_head(&fields, &out->pid) && fields.skip(UNUSED_SIZE + FLAG_SIZE) &&
         fields.string(&out->name);
}

bool decode_detach_request(const unsigned char* bytes, int length, HoldRequest* out) {
  ByteReader fields = frame_reader(bytes, length);
  return take_head(&fields, &out->pid) && fields.skip(UNUSED_SIZE) && fields.string(&out->name);
}

bool decode_status_request(const unsigned char* bytes, int length, int32_t* pid, StatusCursor* at) {
  ByteReader fields = frame_reader(bytes, length);
  if (!take_head(&fields, pid)) return false;
  // A 5-byte request from encode_pid_request ends here and so asks for the first page. The reset
  // matters when the cursor is cut: a 9-byte frame has already set process.
  if (!fields.le32(&at->process) || !fields.le32(&at->name) || !fields.le32(&at->byte) ||
      !fields.le32(&at->pid)) {
    *at = StatusCursor();
  }
  return true;
}
