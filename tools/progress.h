// Progress of a long run of restore, repair or check, on a terminal only:
// one line on standard error naming the step under way, rewritten in
// place and erased when the run ends, so that neither a script reading
// the tool's output nor a log ever sees it.
#pragma once

#include <cstddef>

class Progress {
 public:
  // For command (as "restore") over a register of users users; shown only
  // when standard error is a terminal and the run is long enough to wait
  // for (PROGRESS_MIN_USERS or more).
  Progress(const char* command, size_t users);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Shows step (as "building the new file") in place of the one before.
  void step(const char* what);
  // Erases the line, before the run's own words.
  void done();

 private:
  const char* command_;
  bool shown_ = false;
};

inline constexpr size_t PROGRESS_MIN_USERS = 10000;
