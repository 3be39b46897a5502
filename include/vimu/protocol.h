// Wire format between client programs and the daemon: request codes,
// message limits and the little-endian integer coding. The layouts of
// every request and reply are written down in doc/protocol.md.
#pragma once

#include <stdint.h>

#include "vimu/decl.h"
#include "vimu/result.h"

VIMU_CONSTANT(int, REQ_GET_SERVER_DIR, 3)
VIMU_CONSTANT(int, REQ_GET_SERVER_INFO, 4)
VIMU_CONSTANT(int, REQ_ATTACH_USER, 7)
VIMU_CONSTANT(int, REQ_DETACH_USER, 8)
VIMU_CONSTANT(int, REQ_GET_STATUS, 10) // the daemon's pid, start time and registry, paged
VIMU_CONSTANT(int, REQ_ADD_USER, 33)
VIMU_CONSTANT(int, REQ_DELETE_USER, 34)
VIMU_CONSTANT(int, REQ_PREPARE_USER, 35)
VIMU_CONSTANT(int, MSG_WAKEUP, 36)  // the single byte sent to a wake-up socket
VIMU_CONSTANT(int, REQ_STOP, 38)

VIMU_CONSTANT(int, REPLY_CODE_OFFSET, 64)  // reply code = request code + 64
VIMU_CONSTANT(int, MSG_MAX, 2048)          // largest request and reply
VIMU_CONSTANT(int, REPLY_FAILED, 129)      // byte 0 of a reply buffer when no reply came
VIMU_CONSTANT(uint32_t, FORMAT_VERSION, 0x00020000)  // database format version

VIMU_BEGIN_DECLS

// Decodes 4 little-endian bytes into value; MNG_ERR_PARAM when either is null.
VIMU_NODISCARD ResultCode get_le32(const unsigned char* bytes, int32_t* value);
// Encodes value as 4 little-endian bytes; MNG_ERR_PARAM when bytes is null.
ResultCode put_le32(int32_t value, unsigned char* bytes);

VIMU_END_DECLS
