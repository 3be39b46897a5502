// A guard for code under test that could loop or wait on a FIFO: when it
// has not returned within the given seconds, the test process ends with a
// message naming what hung, instead of sitting out ctest's time-out. One
// guard at a time (it uses the process's one alarm).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

class HangGuard {
 public:
  explicit HangGuard(const std::string& what = "the code under test", unsigned seconds = 10) {
    snprintf(message_, sizeof message_, "\nHangGuard: %s did not finish within %u s\n",
             what.c_str(), seconds);
    signal(SIGALRM, on_alarm);
    alarm(seconds);
  }
  ~HangGuard() {
    alarm(0);
    signal(SIGALRM, SIG_DFL);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  // When set, called before the process ends on a hang, so that what the
  // test started (a daemon) does not outlive it; async-signal-safe calls only.
  static inline void (*on_hang)() = nullptr;

 private:
  static void on_alarm(int) {
    (void)!write(2, message_, strlen(message_));
    if (on_hang != nullptr) on_hang();
    _exit(1);
  }

  static inline char message_[512];
};
