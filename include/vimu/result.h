// Result codes shared by the daemon, the library layer and the tools.
// Success is MNG_OK (1); every failure is negative. A reply carries its
// result in bytes 1 to 4 (see doc/protocol.md).
#pragma once

#include <stdint.h>

#include "vimu/decl.h"

typedef int32_t ResultCode;

VIMU_CONSTANT(ResultCode, MNG_OK, 1)
VIMU_CONSTANT(ResultCode, MNG_ERR_PARAM, -1)
VIMU_CONSTANT(ResultCode, MNG_ERR_RANGE, -2)
VIMU_CONSTANT(ResultCode, MNG_ERR_TIMEOUT, -3)
VIMU_CONSTANT(ResultCode, MNG_ERR_LISTEN, -4)
VIMU_CONSTANT(ResultCode, MNG_ERR_CONNECT, -5)
VIMU_CONSTANT(ResultCode, MNG_ERR_IO, -6)
VIMU_CONSTANT(ResultCode, MNG_ERR_NOMEM, -7)
VIMU_CONSTANT(ResultCode, MNG_ERR_FILE, -8)
VIMU_CONSTANT(ResultCode, MNG_ERR_DIR, -9)
VIMU_CONSTANT(ResultCode, MNG_ERR_NOUSER, -10)
VIMU_CONSTANT(ResultCode, MNG_ERR_FULL, -11)
VIMU_CONSTANT(ResultCode, MNG_ERR_NOENTRY, -13)
VIMU_CONSTANT(ResultCode, MNG_ERR_EXISTS, -14)
VIMU_CONSTANT(ResultCode, MNG_ERR_VERSION, -15)
VIMU_CONSTANT(ResultCode, MNG_ERR_WRITE, -16)
VIMU_CONSTANT(ResultCode, MNG_ERR_RMDIR, -17)
// The directory cannot be written into the settings file.
VIMU_CONSTANT(ResultCode, MNG_ERR_DIRNAME, -18)
VIMU_CONSTANT(ResultCode, MNG_ERR_BUSY, -20)
// The daemon's socket refused the caller for want of permission (not root);
// given by the functions of <vimu/requests.h>, never by client_request.
VIMU_CONSTANT(ResultCode, MNG_ERR_ACCESS, -21)
VIMU_CONSTANT(ResultCode, MNG_ERR_REQUEST, -100)

VIMU_BEGIN_DECLS

// The constant's name ("MNG_ERR_EXISTS"), or "MNG_UNKNOWN" for any other value.
const char* mng_result_name(ResultCode code);

VIMU_END_DECLS
