// dump, restore and repair: the register of users exported, rebuilt from
// an export, and rebuilt from what a damaged file still holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/check.h"
#include "tools/rebuild.h"

struct DbFiles {
  std::string userinfo;  // the user-info file
  std::string pathinfo;  // the path-info file beside it
  std::string scratch;   // a directory for the files built on the way
  std::string users;     // the directory of the users' default directories
};

// The fixed paths, with the run directory as scratch.
DbFiles fixed_db_files();

// What repair makes of a check: the users it keeps, one line each for what
// it kept and what it dropped.
struct RepairPlan {
  std::vector<NewUser> keep;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};
// Keeps every whole user reached, once per name, in its own bucket; a
// stored directory that is damaged gives way to the default one. Users
// whose record chain breaks are dropped, named as far as they can be read.
RepairPlan plan_repair(const CheckReport& report);

// The commands on the given files; they print what they do. Restore and
// repair expect no daemon to serve (the callers hold OfflineGuard), and
// put the line that records the change they made into *change.
int dump_database(const DbFiles& files, const char* output_file);
int restore_database(const DbFiles& files, const std::string& dump_file, std::string* change);
int repair_database(const DbFiles& files, bool dry_run, std::string* change);

// Runs change (which puts the line recording what it changed into its
// argument) holding OfflineGuard when guarded, and records that line in
// the system log; the status change gives, or 1 when a daemon serves.
int change_offline(const char* command, bool guarded, const std::function<int(std::string*)>& change);

// The commands as vimumngctl runs them: on the fixed paths, restore and
// repair (unless a dry run) only while no daemon serves.
int cmd_dump(const char* output_file);
int cmd_restore(const char* dump_file);
int cmd_repair(bool dry_run);
