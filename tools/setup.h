// First-time set-up of a machine: the system and users directories, an
// empty user database, and the sample originals and system dictionaries. Nothing that
// exists is ever replaced: files are created under a temporary name and
// hard-linked into place, which fails rather than overwrite.
#pragma once

#include <string>

struct SetupPaths {
  std::string system_dir;     // "/var/opt/vimuzo/system/", made with mode 0755
  std::string userinfo_name;  // the empty user-info file to create there, mode 0600
  std::string share_dir;      // "/opt/vimuzo/share/", receives original/ and systemdic/
  std::string samples_dir;    // holds the samples' original/ and systemdic/
  std::string users_dir;      // "/var/opt/vimuzo/users/", made with mode 0755
};

// The fixed paths of a machine, with samples_dir as given.
SetupPaths setup_paths(const std::string& samples_dir);
// Creates what is missing; one line per outcome. A directory of samples is
// filled only when it is missing or empty. Exit status 0, or 1 when
// something could not be made.
int cmd_setup(const SetupPaths& paths);
