/*
 * Formats one message, cut to 1023 bytes, and sends it to syslog with the process's real uid
 * appended.
 */
#include "tools/audit.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void audit(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  openlog("vimumngctl", LOG_PID, LOG_AUTHPRIV);
  syslog(LOG_NOTICE, "%s (by uid %u)", line, static_cast<unsigned>(getuid()));
  closelog();
}
