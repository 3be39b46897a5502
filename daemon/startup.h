// Start-up of the starter process and of the forked serving daemon.
#pragma once

// Runs the starter's checks, forks the daemon and returns the exit status of
// the calling process (the starter's or, in the child, the daemon's).
int daemon_main();
