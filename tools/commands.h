// The commands of vimumngctl. Each prints one readable line per outcome
// (failures on standard error, ending with the result's name) and returns
// the tool's exit status. add, delete, prepare, info and stop talk to the
// daemon through client_request; list and check read the database files.
#pragma once

inline constexpr int TOOL_EXIT_OK = 0;
inline constexpr int TOOL_EXIT_FAILED = 1;  // a failure result, or a damaged database
inline constexpr int TOOL_EXIT_USAGE = 2;   // bad usage, or the daemon cannot be reached

// How long stop waits for the daemon's socket file to disappear.
inline constexpr int STOP_WAIT_MS = 10000;

// Adds the user name; "added NAME".
int cmd_add(const char* name);
// Deletes the user name; "deleted NAME".
int cmd_delete(const char* name);
// Puts the user's settings file in place; prints the user's directory.
int cmd_prepare(const char* name);
// Server directory, format version, slot capacity and host name, a line each.
int cmd_info();
// Sends the stop request and waits up to wait_ms for the socket file to go.
int cmd_stop(int wait_ms);
// The users reachable in the database, one per line; status 1 when the
// file cannot be read whole.
int cmd_list(const char* userinfo_path, const char* pathinfo_path);
// One line per fault and note of the integrity check; 0 only when sound.
int cmd_check(const char* userinfo_path, const char* pathinfo_path);
