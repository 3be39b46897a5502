// A private mount namespace for the micro-benchmarks that touch the
// daemon's fixed paths: fresh tmpfs on /run (and /var/run), /opt and
// /var/opt, so nothing on the host is read or written. Needs root (or a
// user namespace the kernel allows).
#pragma once

#include <string>

// Enters the sandbox; false with the reason when it cannot be made.
bool bench_enter_sandbox(std::string* why);
// Installs the shared originals and system dictionaries from samples_dir
// (the tree's dist/share) and an empty user database, and sets the
// database's paths (udb_check); false when that fails.
bool bench_install_samples(const std::string& samples_dir);
