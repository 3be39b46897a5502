// start and stop on a machine that systemd runs: through the service unit,
// so that systemd always knows which daemon is the unit's and never stops
// or restarts one that it did not start.
#pragma once

#include <string>

// The service unit's name.
inline constexpr char SERVICE_UNIT[] = "vimumngdaemon.service";

// True when systemd runs the machine and knows the service unit.
bool service_in_charge();
// Starts the daemon through the unit and reports its pid or, in words,
// why it did not start; a daemon serving already is no failure.
int service_start();
// Stops the unit; then a daemon still serving outside it, directly.
int service_stop(int wait_ms);
// The stop of the unit itself (ExecStop): stops the serving daemon only
// when it is main_pid, the unit's main process; "" means it has none.
int stop_only(const char* main_pid, int wait_ms);
// One line on standard output saying why the unit failed, when it did;
// nothing otherwise.
void explain_failed_service();
// The words for an exit status of the daemon's start, "" for one unknown.
std::string start_failure_words(int status);
