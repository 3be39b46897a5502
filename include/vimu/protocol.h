// Wire format between client programs and the daemon: request codes,
// message limits and the little-endian integer coding. The layouts of
// every request and reply are written down in doc/protocol.md.
#pragma once

#include <cstdint>

#include "vimu/result.h"

inline constexpr int REQ_GET_SERVER_DIR = 3;
inline constexpr int REQ_GET_SERVER_INFO = 4;
inline constexpr int REQ_ATTACH_USER = 7;
inline constexpr int REQ_DETACH_USER = 8;
inline constexpr int REQ_GET_STATUS = 10; // the daemon's pid, start time and registry, paged
inline constexpr int REQ_ADD_USER = 33;
inline constexpr int REQ_DELETE_USER = 34;
inline constexpr int REQ_PREPARE_USER = 35;
inline constexpr int MSG_WAKEUP = 36;  // the single byte sent to a wake-up socket
inline constexpr int REQ_STOP = 38;

inline constexpr int REPLY_CODE_OFFSET = 64;  // reply code = request code + 64
inline constexpr int MSG_MAX = 2048;          // largest request and reply
inline constexpr int REPLY_FAILED = 129;      // byte 0 of a reply buffer when no reply came
inline constexpr uint32_t FORMAT_VERSION = 0x00020000;  // database format version

// Decodes 4 little-endian bytes into value; MNG_ERR_PARAM when either is null.
[[nodiscard]] ResultCode get_le32(const unsigned char* bytes, int32_t* value);
// Encodes value as 4 little-endian bytes; MNG_ERR_PARAM when bytes is null.
ResultCode put_le32(int32_t value, unsigned char* bytes);
