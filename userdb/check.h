// Read-only integrity check of the user database: both headers, the
// journal, the walk of every record (walk.h), the users' directories (no
// two users share one, none where the rule of user_dirs.h forbids it)
// and, when asked, the user directories that belong to no user.
#pragma once

#include <string>

#include "userdb/walk.h"
#include "vimu/result.h"

// Checks the user-info file and the path-info file (which may be absent)
// into *report; with users_dir not empty, also lists the directories in it
// that are no user's (report->stray_dirs) and takes default directories
// to lie there. Opens every file read-only, follows no link at either path
// and reads nothing but regular files. The files are read whole as one
// moment of the register (take_snapshot of export.h), so that a change a
// serving daemon makes meanwhile is never taken for damage. A file that
// exists but cannot be read (no permission, an I/O error) is reported as
// unreadable, never as damage. MNG_OK when sound, MNG_ERR_FILE with a
// fault or a file unread.
ResultCode db_check(const char* userinfo_path, const char* pathinfo_path, CheckReport* report,
                    const std::string& users_dir = "");
// The same check of files already open (pathinfo_fd -1: none), such as a
// snapshot taken in memory; no journal is looked at, no directory listed.
ResultCode db_check_open(int userinfo_fd, int pathinfo_fd, CheckReport* report,
                         const std::string& users_dir = "");
