// Reply frames: the request's code plus REPLY_CODE_OFFSET, the result as
// 4 little-endian bytes, then the reply's own fields.
#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"
#include "client/wire.h"

namespace {

// The fields after the head; an empty reader, over no bytes at all, when
// the head is cut.
ByteReader reply_fields(const unsigned char* bytes, int length) {
  // Static, so the empty reader's pointer stays valid after the return.
  static const unsigned char none = 0;
  // A null pointer or a length of 0 or less counts as no bytes; without the test, a length of -1
  // would become a huge size_t.
  ByteReader fields(bytes, bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  return fields.skip(FRAME_HEAD_SIZE) ? fields : ByteReader(&none, 0);
}

}  // namespace

// Only the head is set here, with MNG_OK standing until set_result replaces it.
ReplyFrame::ReplyFrame(int request_code) : length_(FRAME_HEAD_SIZE) {
  buffer_[0] = static_cast<unsigned char>(request_code + REPLY_CODE_OFFSET);
  put_le32(MNG_OK, buffer_ + 1);
}

// Overwrites bytes 1 to 4 in place and leaves length_ alone, so it may be called before or after
// fields are added.
void ReplyFrame::set_result(ResultCode result) { put_le32(result, buffer_ + 1); }

bool ReplyFrame::add_int(int32_t value) {
  if (length_ + 4 > MSG_MAX) return false;
  put_le32(value, buffer_ + length_);
  length_ += 4;
  return true;
}

bool ReplyFrame::add_string(const char* s) {
  if (s == nullptr) s = "";
  // strnlen stops at MSG_MAX, a length that fits() refuses, so an overlong string is rejected
  // whole and never shortened.
  return add_bytes(s, strnlen(s, MSG_MAX));
}

bool ReplyFrame::add_bytes(const char* s, size_t n) {
  // The strict comparison in fits() keeps a byte for the NUL: in a frame holding only its 5-byte
  // head, n may be at most MSG_MAX - 6.
  if (!fits(n)) return false;
  memcpy(buffer_ + length_, s, n);
  buffer_[length_ + static_cast<int>(n)] = '\0';
  length_ += static_cast<int>(n) + 1;
  return true;
}

void encode_server_dir_reply(ResultCode result, const char* dir, ReplyFrame* out) {
  out->set_result(result);
  out->add_string(dir);
}

void encode_server_info_reply(ResultCode result, int32_t version, int32_t capacity,
                              const char* host, ReplyFrame* out) {
  out->set_result(result);
  out->add_int(version);
  out->add_int(capacity);
  out->add_string(host);
}

void encode_attach_reply(ResultCode result, int32_t daemon_pid, const char* dir, ReplyFrame* out) {
  out->set_result(result);
  out->add_int(daemon_pid);
  out->add_string(dir);
}

void encode_detach_reply(ResultCode result, ReplyFrame* out) { out->set_result(result); }

bool name_reply_fits(size_t name_length, size_t dir_length) {
  // Both lengths are bounded first so that the sum below cannot wrap around for a huge size_t.
  return name_length < static_cast<size_t>(MSG_MAX) && dir_length < static_cast<size_t>(MSG_MAX) &&
         FRAME_HEAD_SIZE + name_length + 1 + dir_length + 1 <= static_cast<size_t>(MSG_MAX);
}

void encode_name_reply(ResultCode result, const char* name, const char* dir, ReplyFrame* out) {
  if (name == nullptr) name = "";
  out->set_result(result);
  if (dir == nullptr) {
    out->add_string(name);
    return;
  }
  // Decided before either string is added, because a field once appended cannot be taken back.
  if (!name_reply_fits(strnlen(name, MSG_MAX), strnlen(dir, MSG_MAX))) name = "";
  out->add_string(name);
  out->add_string(dir);
}

void encode_status_head(ResultCode result, const StatusHead& head, ReplyFrame* out) {
  // Split as unsigned, low half first: 0x100000002 is sent as 2, then 1. With the 5-byte head, the
  // nine integers make the 41 bytes of STATUS_REPLY_HEAD_SIZE.
  auto started = static_cast<uint64_t>(head.started_at);
  out->set_result(result);
  out->add_int(head.daemon_pid);
  out->add_int(static_cast<int32_t>(started & 0xFFFFFFFFu));
  out->add_int(static_cast<int32_t>(started >> 32));
  out->add_int(head.registered);
  for (int32_t v : {head.next.process, head.next.name, head.next.byte, head.next.pid}) {
    out->add_int(v);
  }
  out->add_int(head.in_page);
}

bool encode_status_process(int32_t pid, int32_t names, int32_t pieces, ReplyFrame* out) {
  // Room for all three integers is checked at once; otherwise a full frame could keep a pid
  // without its counts.
  if (out->length() + STATUS_PROCESS_HEAD_SIZE > MSG_MAX) return false;
  return out->add_int(pid) && out->add_int(names) && out->add_int(pieces);
}

bool decode_reply_head(const unsigned char* bytes, int length, int* code, ResultCode* result) {
  ByteReader fields(bytes, bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  const unsigned char* first = nullptr;
  // The code is handed out as received, with REPLY_CODE_OFFSET still in it, and is set only when
  // the result is whole too.
  if (!fields.take(1, &first) || !fields.le32(result)) return false;
  *code = first[0];
  return true;
}

bool decode_server_dir_reply(const unsigned char* bytes, int length, const char** dir) {
  ByteReader fields = reply_fields(bytes, length);
  return fields.string(dir);
}

bool decode_server_info_reply(const unsigned char* bytes, int length, ServerInfo* out) {
  ByteReader fields = reply_fields(bytes, length);
  // Reading stops at the first cut field, so a false return can leave the earlier fields of *out
  // already set.
  return fields.le32(&out->version) && fields.le32(&out->capacity) && fields.string(&out->host);
}

bool decode_attach_reply(const unsigned char* bytes, int length, int32_t* daemon_pid,
                         const char** dir) {
  ByteReader fields = reply_fields(bytes, length);
  return fields.le32(daemon_pid) && fields.string(dir);
}

bool decode_name_reply(const unsigned char* bytes, int length, const char** name,
                       const char** dir) {
  ByteReader fields = reply_fields(bytes, length);
  return fields.string(name) && (dir == nullptr || fields.string(dir));
}

// The reader keeps the pointer and copies nothing, so the bytes must outlive it and the pieces it
// hands out.
bool StatusPageReader::open(const unsigned char* bytes, int length, StatusHead* head) {
  bytes_ = bytes;
  length_ = bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  at_ = 0;
  ByteReader fields = reply_fields(bytes, length);
  int32_t low = 0, high = 0;
  StatusCursor& next = head->next;
  if (!fields.le32(&head->daemon_pid) || !fields.le32(&low) || !fields.le32(&high) ||
      !fields.le32(&head->registered) || !fields.le32(&next.process) ||
      !fields.le32(&next.name) || !fields.le32(&next.byte) || !fields.le32(&next.pid) ||
      !fields.le32(&head->in_page)) {
    return false;
  }
  // The offset includes the frame head, so at_ becomes 41, where the first process begins. After a
  // failure above it stays 0, so reading must not go on.
  at_ = fields.offset();
  // Each half passes through uint32_t, since a low half with its top bit set would otherwise be
  // sign-extended over the high half.
  head->started_at = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                                          static_cast<uint32_t>(low));
  // The count is not compared with the bytes present; one that is too large shows when
  // next_process fails.
  return head->in_page >= 0;
}

bool StatusPageReader::next_process(int32_t* pid, int32_t* names, int32_t* pieces) {
  // Keeps the subtraction below from wrapping and covers a reader with no bytes. at_ moves only
  // after all three fields are read, so a failed call does not advance.
  if (at_ >= length_) return false;
  ByteReader fields(bytes_ + at_, length_ - at_);
  if (!fields.le32(pid) || !fields.le32(names) || !fields.le32(pieces)) return false;
  at_ += fields.offset();
  return true;
}

bool StatusPageReader::next_piece(const char** piece) {
  if (at_ >= length_) return false;
  ByteReader fields(bytes_ + at_, length_ - at_);
  if (!fields.string(piece)) return false;
  // Moves past the NUL as well: the piece "bob" takes 4 bytes.
  at_ += fields.offset();
  return true;
}
