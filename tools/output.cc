#include "tools/output.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/commands.h"
#include "tools/printable.h"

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

std::string quoted_name(const std::string& name) { return "'" + printable(name) + "'"; }

int finish_output(int status) {
  errno = 0;
  bool failed = ferror(stdout) != 0;
  // fclose flushes what is buffered and reports what the kernel refused.
  failed = fclose(stdout) != 0 || failed;
  if (!failed) return status;
  int error = errno != 0 ? errno : EIO;
  fprintf(stderr, "vimumngctl: write error on standard output: %s\n", strerror(error));
  return status == TOOL_EXIT_OK ? TOOL_EXIT_FAILED : status;
}
