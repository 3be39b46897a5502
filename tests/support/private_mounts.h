// A private mount namespace in which the daemon's fixed paths are fresh:
// tmpfs on /run (and /var/run), /var/opt and /opt, so that tests,
// benchmarks and fuzz targets run the real code on its real paths without
// touching the host. No test framework here, so all three can share it.
#pragma once

#include <string>

// Enters the namespace (with a user namespace mapping the caller to root
// when the caller is not root); false with the reason when it cannot.
bool enter_private_mounts(std::string* why);
// Makes /var/opt/vimuzo/system and copies a sample tree (original/ and
// systemdic/ under share_dir) to /opt/vimuzo/share; false on failure.
bool install_samples(const std::string& share_dir);
