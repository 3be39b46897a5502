// The environment the power-cut shim (power_cut_shim.c) reads: the state
// directory, the root of the watched tree (every file on its file system is
// watched), and the step to cut the power at (none when unset or 0). C, as
// the shim is.
#pragma once

#define POWER_CUT_STATE_ENV "VIMU_POWER_CUT_STATE"
#define POWER_CUT_ROOT_ENV "VIMU_POWER_CUT_ROOT"
#define POWER_CUT_AT_ENV "VIMU_POWER_CUT_AT"
// When set, two descriptor numbers "SAID,GO": at the chosen step the
// process writes its pid (a pid_t) to SAID and, instead of being cut,
// waits until a byte can be read from GO.
#define POWER_CUT_HOLD_ENV "VIMU_POWER_CUT_HOLD"
