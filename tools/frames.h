// The name rule of the requests vimumngctl sends; the frames themselves
// are client/wire.h's.
#pragma once

#include "client/wire.h"

// Longest user name the tool sends: an add request must still hold the
// head, the name's NUL and the empty directory string's NUL.
inline constexpr int TOOL_NAME_MAX = MSG_MAX - FRAME_HEAD_SIZE - 2;

// An add, delete or prepare frame for name into out (MSG_MAX bytes); the
// add frame also carries an empty directory string. Its length, or 0 when
// name is null, empty or longer than TOOL_NAME_MAX (out then untouched).
int frame_name_request(int code, int32_t pid, const char* name, unsigned char* out);
