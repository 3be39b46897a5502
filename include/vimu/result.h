// Result codes shared by the daemon, the library layer and the tools.
// Success is MNG_OK (1); every failure is negative. A reply carries its
// result in bytes 1 to 4 (see doc/protocol.md).
#pragma once

#include <cstdint>

using ResultCode = int32_t;

inline constexpr ResultCode MNG_OK = 1;
inline constexpr ResultCode MNG_ERR_PARAM = -1;
inline constexpr ResultCode MNG_ERR_RANGE = -2;
inline constexpr ResultCode MNG_ERR_TIMEOUT = -3;
inline constexpr ResultCode MNG_ERR_LISTEN = -4;
inline constexpr ResultCode MNG_ERR_CONNECT = -5;
inline constexpr ResultCode MNG_ERR_IO = -6;
inline constexpr ResultCode MNG_ERR_NOMEM = -7;
inline constexpr ResultCode MNG_ERR_FILE = -8;
inline constexpr ResultCode MNG_ERR_DIR = -9;
inline constexpr ResultCode MNG_ERR_NOUSER = -10;
inline constexpr ResultCode MNG_ERR_FULL = -11;
inline constexpr ResultCode MNG_ERR_NOENTRY = -13;
inline constexpr ResultCode MNG_ERR_EXISTS = -14;
inline constexpr ResultCode MNG_ERR_VERSION = -15;
inline constexpr ResultCode MNG_ERR_WRITE = -16;
inline constexpr ResultCode MNG_ERR_RMDIR = -17;
inline constexpr ResultCode MNG_ERR_DIRNAME = -18;  // the directory cannot be written into the settings file
inline constexpr ResultCode MNG_ERR_BUSY = -20;
inline constexpr ResultCode MNG_ERR_REQUEST = -100;

// The constant's name ("MNG_ERR_EXISTS"), or "MNG_UNKNOWN" for any other value.
const char* mng_result_name(ResultCode code);
