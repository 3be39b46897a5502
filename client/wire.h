// The wire protocol's frames, written and read in this one place: every
// request the daemon serves and every reply it sends, for the daemon's
// handlers, the client routine and the administrator's tool alike (the
// layouts: doc/protocol.md). Decoders read only inside the bytes received
// and hand out pointers into them, so decoding copies and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vimu/protocol.h"

// Code and pid open a request; code and result open a reply.
inline constexpr int FRAME_HEAD_SIZE = 5;
// Fixed fields of a status reply before its processes, and of each process.
inline constexpr int STATUS_REPLY_HEAD_SIZE = 41;
inline constexpr int STATUS_PROCESS_HEAD_SIZE = 12;
// Longest directory an attach reply carries: 9 bytes of frame come first.
inline constexpr size_t ATTACH_REPLY_DIR_MAX = MSG_MAX - 10;
// Longest host name an information reply carries: 13 bytes come first.
inline constexpr int INFO_REPLY_HOST_MAX = MSG_MAX - 14;

// Where a status page begins: the process (registry index), the held name
// of that process, the byte of that name, and the pid expected at that
// process. All 0 asks for the first page; a reply's process -1 says that no
// page follows.
struct StatusCursor {
  int32_t process = 0;
  int32_t name = 0;
  int32_t byte = 0;
  int32_t pid = 0;
};

// Request encoders write one frame into out (MSG_MAX bytes) and return its
// length; 0, with out untouched, when a string is null or the frame would
// pass MSG_MAX.

// A request of code and pid alone: directory, information, stop, and the
// status request's first page.
[[nodiscard]] int encode_pid_request(int code, int32_t pid, unsigned char* out);
// An add, delete or prepare request; dir is the add's directory string,
// null for the other two, which carry none.
[[nodiscard]] int encode_name_request(int code, int32_t pid, const char* name, const char* dir,
                                      unsigned char* out);
// An attach request (the unused value and the flag byte are 0).
[[nodiscard]] int encode_attach_request(int32_t pid, const char* name, unsigned char* out);
// An attach request with the flag byte given.
[[nodiscard]] int encode_attach_request(int32_t pid, const char* name, unsigned char flag,
                                        unsigned char* out);
// A detach request (the unused value is 0).
[[nodiscard]] int encode_detach_request(int32_t pid, const char* name, unsigned char* out);
// A status request for the page at the cursor.
[[nodiscard]] int encode_status_request(int32_t pid, const StatusCursor& at, unsigned char* out);

// Request decoders read a frame of length bytes; false when its fixed
// fields are cut or its name has no NUL inside them (nothing to reply to).

// The pid of any request.
[[nodiscard]] bool decode_request_head(const unsigned char* bytes, int length, int32_t* pid);

struct NameRequest {
  int32_t pid = 0;
  const char* name = nullptr;
  int length = 0;             // of the name, without its NUL; 0 for an empty name
  const char* dir = nullptr;  // the string after the name; null when it has no NUL
};
// An add, delete or prepare request.
[[nodiscard]] bool decode_name_request(const unsigned char* bytes, int length, NameRequest* out);

// What an attach or detach request carries that the daemon uses.
struct HoldRequest {
  int32_t pid = 0;
  const char* name = nullptr;
};
[[nodiscard]] bool decode_attach_request(const unsigned char* bytes, int length, HoldRequest* out);
[[nodiscard]] bool decode_detach_request(const unsigned char* bytes, int length, HoldRequest* out);
// A status request; *at is all 0 (the first page) when the frame holds no
// whole cursor.
[[nodiscard]] bool decode_status_request(const unsigned char* bytes, int length, int32_t* pid,
                                         StatusCursor* at);

// One reply frame built in a MSG_MAX buffer. Appends that would not fit
// fail and leave the frame unchanged.
class ReplyFrame {
 public:
  explicit ReplyFrame(int request_code);
  void set_result(ResultCode result);
  bool add_int(int32_t value);
  // s and its NUL; null counts as "".
  bool add_string(const char* s);
  // The n bytes at s and a NUL.
  bool add_bytes(const char* s, size_t n);
  // True when a string of n bytes and its NUL still fit.
  bool fits(size_t n) const { return n < static_cast<size_t>(MSG_MAX - length_); }
  int length() const { return length_; }
  const unsigned char* bytes() const { return buffer_; }

 private:
  unsigned char buffer_[MSG_MAX];  // only the first length_ bytes are ever set or sent
  int length_;
};

// Reply encoders: each fills a frame made for its request code.

void encode_server_dir_reply(ResultCode result, const char* dir, ReplyFrame* out);
void encode_server_info_reply(ResultCode result, int32_t version, int32_t capacity,
                              const char* host, ReplyFrame* out);
void encode_attach_reply(ResultCode result, int32_t daemon_pid, const char* dir, ReplyFrame* out);
void encode_detach_reply(ResultCode result, ReplyFrame* out);
// The reply of an add or prepare (name and dir) or a delete (dir null: the
// name alone). A name too long to leave room for dir is sent empty, so
// that the reply always holds both strings.
void encode_name_reply(ResultCode result, const char* name, const char* dir, ReplyFrame* out);
// True when a name reply can carry a name of name_length bytes and dir whole.
bool name_reply_fits(size_t name_length, size_t dir_length);

// The fixed fields of a status reply.
struct StatusHead {
  int32_t daemon_pid = 0;
  int64_t started_at = 0;  // seconds since the epoch
  int32_t registered = 0;  // processes in the registry
  StatusCursor next;       // where the next page begins
  int32_t in_page = 0;     // processes in this page
};
void encode_status_head(ResultCode result, const StatusHead& head, ReplyFrame* out);
// One process of a status page; its pieces follow, each added with add_bytes.
bool encode_status_process(int32_t pid, int32_t names, int32_t pieces, ReplyFrame* out);

// Reply decoders read a frame of length bytes (a reply buffer cleared before
// the receive may be passed whole); false when a fixed field is cut or a
// string has no NUL inside the bytes.

[[nodiscard]] bool decode_reply_head(const unsigned char* bytes, int length, int* code,
                                     ResultCode* result);
[[nodiscard]] bool decode_server_dir_reply(const unsigned char* bytes, int length,
                                           const char** dir);

struct ServerInfo {
  int32_t version = 0;
  int32_t capacity = 0;
  const char* host = nullptr;
};
[[nodiscard]] bool decode_server_info_reply(const unsigned char* bytes, int length,
                                            ServerInfo* out);
[[nodiscard]] bool decode_attach_reply(const unsigned char* bytes, int length, int32_t* daemon_pid,
                                       const char** dir);
// An add or prepare reply (dir wanted) or a delete reply (dir null).
[[nodiscard]] bool decode_name_reply(const unsigned char* bytes, int length, const char** name,
                                     const char** dir);

// Reads one status page: its fixed fields, then each process with its pieces.
class StatusPageReader {
 public:
  // False when the fixed fields are cut or the page count is negative.
  [[nodiscard]] bool open(const unsigned char* bytes, int length, StatusHead* head);
  // The next process's fixed fields; false when they are cut.
  [[nodiscard]] bool next_process(int32_t* pid, int32_t* names, int32_t* pieces);
  // The next name or piece of a name; false when it has no NUL.
  [[nodiscard]] bool next_piece(const char** piece);

 private:
  const unsigned char* bytes_ = nullptr;
  size_t length_ = 0;
  size_t at_ = 0;  // the next field
};
