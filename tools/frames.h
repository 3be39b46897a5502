// The request frames vimumngctl sends and the reply fields it reads. The
// layouts are those of doc/protocol.md; every integer goes through
// put_le32 / get_le32.
#pragma once

#include <cstdint>

#include "vimu/protocol.h"

// Longest user name the tool sends: an add request must still hold the
// code, the pid, the name's NUL and the empty directory string's NUL.
inline constexpr int TOOL_NAME_MAX = MSG_MAX - 7;

// A frame of code and the caller's pid only (information, directory,
// stop) into out (at least 5 bytes); its length, 5.
int frame_pid_request(int code, int32_t pid, unsigned char* out);
// An add, delete or prepare frame for name into out (MSG_MAX bytes); the
// add frame also carries an empty directory string. Its length, or 0 when
// name is null, empty or longer than TOOL_NAME_MAX (out then untouched).
int frame_name_request(int code, int32_t pid, const char* name, unsigned char* out);
// A status request for the page at the cursor (process, name, byte, and
// the pid expected there; all 0 for the first page) into out (at least 21
// bytes); its length, 21.
int frame_status_request(int32_t pid, int32_t process, int32_t name, int32_t byte,
                         int32_t expected_pid, unsigned char* out);
// The string at offset of a reply buffer of size bytes, or null when no
// NUL ends it inside the buffer.
const char* reply_string(const unsigned char* reply, int size, int offset);
