// Where the tool's words go. Results on standard output; failures,
// warnings and summaries on standard error, each after the results
// already printed (standard output is flushed first, so a pipe or a
// terminal shows them in that order). A failed write to standard output
// is never silent: finish_output turns it into a failure.
#pragma once

#include <cstdint>
#include <string>

#include "base/printable.h"

// "vimumngctl: MESSAGE" on standard error.
void tool_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "vimumngctl: warning: MESSAGE" on standard error.
void tool_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The local time when (seconds since the epoch) in strftime's format.
std::string local_time_text(int64_t when, const char* format);
// Flushes and closes standard output; status, or TOOL_EXIT_FAILED with
// the reason on standard error when anything could not be written.
int finish_output(int status);
