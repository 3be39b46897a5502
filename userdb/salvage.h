// The salvage of a damaged user-info file: which users a new file keeps.
// Every whole user the walk reached is kept once, in the bucket its name
// hashes to; so is every whole user found in the records nothing reaches
// (a damaged bucket head or next_user cuts them off, their records stay)
// and whose directory is there.
// What cannot be kept is named.
#pragma once

#include <string>
#include <vector>

#include "userdb/rebuild.h"
#include "userdb/user_dirs.h"
#include "userdb/walk.h"

struct RepairPlan {
  std::vector<NewUser> keep;
  std::vector<std::string> kept;     // one line per user kept
  std::vector<std::string> dropped;  // one line per user or record chain that is not
  std::vector<DirUser> dirs;         // the kept users with the directories they keep
};

// The plan for the file of report, reading the records nothing reaches
// from the user-info file open at userinfo_fd and their directories from
// the path-info file open at pathinfo_fd (either -1: none). A stored
// directory that is damaged gives way to the default one, in users_dir.
// The records of a user deleted earlier, cut off from a damaged free list,
// look like a user cut off from its bucket; as a delete removes the
// directory, a user nothing reaches is kept only when its directory
// exists, and named otherwise.
RepairPlan plan_repair(const CheckReport& report, int userinfo_fd = -1, int pathinfo_fd = -1,
                       const std::string& users_dir = "");
