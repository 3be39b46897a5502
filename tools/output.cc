/*
 * Sends messages to standard error behind the tool's name and closes standard output with a
 * verdict on whether its text got out, so finish_output must be the last to use it.
 */
#include "tools/output.h"

#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/commands.h"

namespace {

void say(const char* prefix, const char* format, va_list args) {
  fflush(stdout);
  fputs(prefix, stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

}  // namespace

void tool_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say("vimumngctl: ", format, args);
  va_end(args);
}

void tool_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say("vimumngctl: warning: ", format, args);
  va_end(args);
}


std::string local_time_text(int64_t when, const char* format) {
  time_t t = static_cast<time_t>(when);
  tm parts{};
  char text[64] = "";
  if (localtime_r(&t, &parts) != nullptr) strftime(text, sizeof text, format, &parts);
  return text;
}

int finish_output(int status) {
  errno = 0;
  // ferror still knows of an earlier failed write, which a successful fclose would not report.
  bool failed = ferror(stdout) != 0;
  // fclose flushes what is buffered and reports what the kernel refused.
  failed = fclose(stdout) != 0 || failed;
  if (!failed) return status;
  // No errno since entry means the failure came earlier, so EIO stands in.
  int error = errno != 0 ? errno : EIO;
  fprintf(stderr, "vimumngctl: write error on standard output: %s\n", strerror(error));
  return status == TOOL_EXIT_OK ? TOOL_EXIT_FAILED : status;
}
