// Registering the caller of a request and sweeping the registry, which
// every handler does whatever its result.
#pragma once

#include <cstdint>

#include "vimu/result.h"

// Registers pid (proc_find with create) and sweeps the registry for it;
// returns the registration status (MNG_OK or MNG_ERR_NOMEM).
ResultCode register_and_sweep(int32_t pid);
// As register_and_sweep while result is MNG_OK; otherwise only sweeps and
// keeps result.
ResultCode register_if_ok(ResultCode result, int32_t pid);
