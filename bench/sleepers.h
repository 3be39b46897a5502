// Sleeping child processes that live until their owner kills them (or dies
// itself), so that kill(pid, 0) finds them alive: registered clients for
// the benchmarks of the registry sweep.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

class Sleepers {
 public:
  Sleepers() = default;
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  ~Sleepers() { stop(); }

  // Forks count more sleepers; false when a fork fails (those made stay).
  bool spawn(int count) {
    pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      pid_t child = fork();
      if (child < 0) return false;
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
      }
      pids_.push_back(child);
    }
    return true;
  }
  const std::vector<pid_t>& pids() const { return pids_; }
  // Kills and reaps every sleeper.
  void stop() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};
