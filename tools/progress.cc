#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

Progress::Progress(const char* command, size_t users)
    : command_(command), shown_(users >= PROGRESS_MIN_USERS && isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { done(); }

void Progress::done() {
  // Erases the line, so the words after it start on a clean one.
  if (shown_) fprintf(stderr, "\r\033[K");
  shown_ = false;
}

void Progress::step(const char* what) {
  if (!shown_) return;
  fflush(stdout);
  fprintf(stderr, "\r\033[K%s: %s...", command_, what);
  fflush(stderr);
}
