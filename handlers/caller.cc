/*
 * Registers the caller through proc_find, then sweeps whatever came of it.
 */
#include "handlers/caller.h"

#include "registry/proc.h"

ResultCode register_and_sweep(int32_t pid) { return register_if_ok(MNG_OK, pid); }

ResultCode register_if_ok(ResultCode result, int32_t pid) {
  if (result == MNG_OK) {
    ResultCode status = MNG_OK;
    ProcessEntry* entry = proc_find(pid, 1, &status);
    // A negative status counts as failure even with an entry.
    if (entry == nullptr || status < 0) result = status;
  }
  proc_sweep(pid, 0);
  return result;
}
