// dump, restore and repair: the register of users exported, rebuilt from
// an export, and rebuilt from what a damaged file still holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

struct DbFiles {
  std::string userinfo;  // the user-info file
  std::string pathinfo;  // the path-info file beside it
  std::string scratch;   // a directory for the files built on the way
  std::string users;     // the directory of the users' default directories
};

// The fixed paths, with the run directory as scratch.
DbFiles fixed_db_files();

// Holds the start-up lock and makes sure no daemon serves, so that restore
// and repair change the files with no daemon serving or starting.
// The status of an offline command that failed on error: "not root", with
// words that say root is needed, when a caller that is not root was denied.
int offline_status(const char* command, int error);

class OfflineGuard {
 public:
  // False with *why (in words, with what to do) when a daemon serves or
  // starts, or the lock cannot be had; errno then tells a system error's
  // cause, and is 0 when it was none.
  bool acquire(std::string* why);

 private:
  UniqueFd lock_;
};

// The name a backup of the user-info file gets after it: tag and the time.
std::string backup_tag(const char* tag);

// The commands on the given files; they print what they do. Restore and
// repair expect no daemon to serve (the callers hold OfflineGuard), and
// put the line that records the change they made into *change.
int dump_database(const DbFiles& files, const char* output_file);
// A dry run of restore changes nothing and needs no stopped daemon.
int restore_database(const DbFiles& files, const std::string& dump_file, std::string* change,
                     bool dry_run = false);
int repair_database(const DbFiles& files, bool dry_run, std::string* change, bool remove_strays = false);

// Runs change (which puts the line recording what it changed into its
// argument) holding OfflineGuard when guarded, and records that line in
// the system log; the status change gives, or 1 when a daemon serves.
int change_offline(const char* command, bool guarded, const std::function<int(std::string*)>& change);

// The commands as vimumngctl runs them: on the fixed paths, restore and
// repair (unless a dry run) only while no daemon serves.
int cmd_dump(const char* output_file);
int cmd_restore(const char* dump_file, bool dry_run);
int cmd_repair(bool dry_run, bool remove_strays);
