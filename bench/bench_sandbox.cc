#include "bench/bench_sandbox.h"

#include "tests/support/private_mounts.h"
#include "userdb/header.h"

bool bench_enter_sandbox(std::string* why) { return enter_private_mounts(why); }

bool bench_install_samples(const std::string& samples_dir) {
  if (!install_samples(samples_dir)) return false;
  udb_create();
  return udb_check() == MNG_OK;
}
