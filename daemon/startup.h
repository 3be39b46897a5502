// Start-up of the starter process and of the forked serving daemon.
//
// A failed start says what failed, with the system's words for the error,
// on standard error (under the service manager that is the journal) and
// exits with one of the statuses below; vimumngdaemon(8) lists them too.
// The two refusals that scripts and peers rely on keep status 0 and their
// words on standard output: "Permission denied" (not started by root) and
// "Error : Another vimumngdaemon might be running." (one is starting or
// serving).
#pragma once

// Exit statuses of the starter. Those marked FINAL are ones that no restart
// can mend: the machine or its files must change first (a service manager
// should not restart on them).
enum StartStatus : int {
  START_OK = 0,                 // serving, or one of the two refusals above
  START_DAEMON_ENDED = 70,      // the forked daemon ended before it served (may pass)
  START_NO_PROCESS = 71,        // no pipe or no process could be made (may pass)
  START_NO_LOCK = 73,           // FINAL: a lock file cannot be opened, created or locked
  START_FEW_DESCRIPTORS = 78,   // FINAL: the limit on open files is below what a request needs
  START_DATABASE_OLDER = 241,   // FINAL: the user database has an older format (MNG_ERR_VERSION)
  START_DATABASE_DAMAGED = 248, // FINAL: the user database is missing, unreadable or damaged,
                                // or an interrupted change cannot be finished (MNG_ERR_FILE)
  START_NO_SOCKET = 252,        // FINAL: the request socket cannot be made (MNG_ERR_LISTEN)
  START_NO_RUN_DIR = 255,       // FINAL: /var/run/vimuserver cannot be created
};

// The FINAL statuses above, as a service manager's list of exit statuses
// that must not be restarted.
inline constexpr int START_FINAL_STATUSES[] = {START_NO_LOCK,          START_FEW_DESCRIPTORS,
                                               START_DATABASE_OLDER,   START_DATABASE_DAMAGED,
                                               START_NO_SOCKET,        START_NO_RUN_DIR};

// Runs the starter's checks, forks the daemon and returns the exit status of
// the calling process (the starter's or, in the child, the daemon's).
int daemon_main();
