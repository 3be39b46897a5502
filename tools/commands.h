// The commands of vimumngctl. Each prints its results on standard output
// and a failure as one line in words on standard error (output.h), naming
// the user and the condition, with the result's name after it, and returns
// the tool's exit status. add, delete, prepare, info, status and stop talk
// to the daemon through client_request; start runs the daemon; list,
// check, dump, restore, repair and setup work on the files directly.
#pragma once

#include <string>

// Exit statuses, each a condition a script may want to tell apart
// (vimumngctl(1)); 3 and 4 as LSB init scripts give them, 6, 8 and 9 as
// userdel and useradd do.
inline constexpr int TOOL_EXIT_OK = 0;
inline constexpr int TOOL_EXIT_FAILED = 1;        // any other failure, or a damaged database
inline constexpr int TOOL_EXIT_USAGE = 2;         // bad usage: command, option or operand
inline constexpr int TOOL_EXIT_NOT_RUNNING = 3;   // the daemon does not run
inline constexpr int TOOL_EXIT_NOT_ROOT = 4;      // permission denied: not run as root
inline constexpr int TOOL_EXIT_REFUSED_NAME = 5;  // a user name refused before it is sent
inline constexpr int TOOL_EXIT_NO_USER = 6;       // no such user
inline constexpr int TOOL_EXIT_IN_USE = 8;        // the user is in use by a client process
inline constexpr int TOOL_EXIT_EXISTS = 9;        // the user exists already

struct ExitStatus {
  int status;
  const char* meaning;
};
// The statuses above in words, as --help and vimumngctl(1) list them.
inline constexpr ExitStatus EXIT_STATUSES[] = {
    {TOOL_EXIT_OK, "success; for check, the database is sound"},
    {TOOL_EXIT_FAILED, "failure, told in words; a damaged or unreadable database"},
    {TOOL_EXIT_USAGE, "bad usage: an unknown command or option, a missing or extra operand"},
    {TOOL_EXIT_NOT_RUNNING, "the daemon is not running"},
    {TOOL_EXIT_NOT_ROOT, "permission denied: not run as root"},
    {TOOL_EXIT_REFUSED_NAME, "a user name refused before it was sent (see add)"},
    {TOOL_EXIT_NO_USER, "no such user"},
    {TOOL_EXIT_IN_USE, "the user is in use by a client process"},
    {TOOL_EXIT_EXISTS, "the user, or its directory, exists already"},
};

// How long stop waits for the daemon's socket file to disappear.
inline constexpr int STOP_WAIT_MS = 10000;

// Adds the user name; "added NAME". Unless force, refuses names with
// control bytes and names whose directory name would pass the file
// system's limit, and warns when the user's directory exists already.
int cmd_add(const char* name, bool force);
// Deletes the user name; "deleted NAME". A user in use is reported with
// the processes that hold it, where the daemon tells them.
int cmd_delete(const char* name);
// Puts the user's settings file in place; prints the user's directory.
int cmd_prepare(const char* name);
// Server directory, format version, slot capacity and host name, a line
// each, or one JSON document.
int cmd_info(bool json);
// Sends the stop request and waits up to wait_ms for the socket file to
// go; a daemon that is not running is no failure.
int cmd_stop(int wait_ms);
// Runs the daemon program at daemon_path and explains a failed start.
int cmd_start(const std::string& daemon_path);
// Whether the daemon runs, since when, its pid and its client processes
// with the names they hold; exit status 2 when it does not run.
int cmd_status(bool json);
// The users reachable in the database, one per line or one JSON document;
// status 1 when the file cannot be read whole.
int cmd_list(const char* userinfo_path, const char* pathinfo_path, bool json);
// One line per fault and note of the integrity check (or one JSON
// document); 0 only when sound. Lists the directories in users_dir that
// belong to no user.
int cmd_check(const char* userinfo_path, const char* pathinfo_path, bool json, const char* users_dir);
