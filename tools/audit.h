// The record of every change the tool makes to the register of users
// (add, delete, repair, restore): one line each through syslog(3) with
// the LOG_AUTHPRIV facility, where the system's account tools record
// theirs, tagged "vimumngctl" with the tool's pid.
#pragma once

// Records one change; names in the message are to be escaped already.
void audit(const char* format, ...) __attribute__((format(printf, 1, 2)));
