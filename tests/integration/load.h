// The load of the load tests: many client processes at once, each with
// its own users, so that every result can be predicted, and the daemon's
// memory as /proc tells it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/durability.h"
#include "tests/support/sandbox.h"

namespace load_clients {

using namespace durability;

constexpr int CLIENTS = 64;
constexpr int REQUESTS = 1000;  // per client
constexpr int WARM_UP_REQUESTS = 40;
constexpr int NAMES = 4;  // per client
constexpr uint32_t SEED = 7411;
constexpr int REPLY_WAIT_MS = 20000;
inline const std::string REFERENCE = "reference";

// A client's names: short ones and one of three records.
inline std::string client_name(int client, int index) {
  std::string name = "c" + std::to_string(client) + "-" + std::to_string(index);
  return index == NAMES - 1 ? name + std::string(140, 'x') : name;
}

// What a client reports when it is done.
struct Report {
  int32_t client;
  uint32_t present;  // bit per name: in the database at the end
  uint32_t held;     // bit per name: held at the end
  int32_t requests;
  int32_t wrong;
  char first_wrong[200];
};

// The settings file a relocation into dir gives, from the reference user's.
inline std::string relocated_for(const std::string& reference, const std::string& dir) {
  std::string from = user_dir(REFERENCE);
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = reference.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out += reference.substr(at, hit - at) + dir;
  }
  return out + reference.substr(at);
}

// One client process: count random requests on its own names, each
// checked against what its own model predicts.
class Client {
 public:
  Client(int client, const std::string& original, const std::string& reference)
      : client_(client), original_(original), reference_(reference), rng_(SEED + client) {
    report_.client = client;
  }

  Report run(int count) {
    for (int i = 0; i < count; ++i) step();
    report_.present = report_.held = 0;
    for (int j = 0; j < NAMES; ++j) {
      report_.present |= static_cast<uint32_t>(present_[j]) << j;
      report_.held |= static_cast<uint32_t>(held_[j]) << j;
    }
    return report_;
  }

 private:
  void expect(bool ok, const char* what, int j, int32_t result) {
    if (ok) return;
    if (report_.wrong++ == 0) {
      snprintf(report_.first_wrong, sizeof report_.first_wrong, "client %d: %s of %s gave %s",
               client_, what, client_name(client_, j).c_str(), name_of(result));
    }
  }

  void step() {
    ++report_.requests;
    int j = static_cast<int>(rng_() % NAMES);
    std::string name = client_name(client_, j);
    std::string dir = user_dir(name);
    switch (rng_() % 6) {
      case 0: {
        int32_t r = result_of(info(getpid(), REPLY_WAIT_MS));
        expect(r == MNG_OK, "info", j, r);
        break;
      }
      case 1: {
        Bytes reply = attach(name, getpid(), REPLY_WAIT_MS);
        int32_t r = result_of(reply);
        std::string expected_dir = present_[j] ? dir : "";
        bool dir_ok = reply.size() > 9 && as_string(reply).substr(9) == z(expected_dir);
        expect(r == (present_[j] ? MNG_OK : MNG_ERR_NOUSER) && dir_ok, "attach", j, r);
        if (r == MNG_OK) held_[j] = true;
        break;
      }
      case 2: {
        int32_t r = result_of(detach(name, getpid(), REPLY_WAIT_MS));
        expect(r == MNG_OK, "detach", j, r);
        held_[j] = false;
        break;
      }
      case 3: {
        int32_t r = result_of(add(name, getpid(), REPLY_WAIT_MS));
        expect(r == (present_[j] ? MNG_ERR_EXISTS : MNG_OK), "add", j, r);
        if (r == MNG_OK) {
          present_[j] = true;
          relocated_[j] = false;
        }
        break;
      }
      case 4: {
        int32_t r = result_of(del(name, getpid(), REPLY_WAIT_MS));
        ResultCode expected = held_[j] ? MNG_ERR_BUSY : present_[j] ? MNG_OK : MNG_ERR_NOUSER;
        expect(r == expected, "delete", j, r);
        if (r == MNG_OK) present_[j] = false;
        break;
      }
      default: {
        // Half the prepares find the settings file gone and relocate it.
        if (present_[j] && rng_() % 2 == 0 && unlink((dir + SETTINGS).c_str()) == 0) {
          relocated_[j] = true;
        }
        int32_t r = result_of(prepare(name, getpid(), REPLY_WAIT_MS));
        expect(r == (present_[j] ? MNG_OK : MNG_ERR_NOUSER), "prepare", j, r);
        if (r == MNG_OK) {
          std::string settings = read_file(dir + SETTINGS);
          expect(settings == (relocated_[j] ? relocated_for(reference_, dir) : original_),
                 "settings file after prepare", j, r);
        }
        break;
      }
    }
  }

  int client_;
  const std::string& original_;
  const std::string& reference_;
  std::mt19937 rng_;
  bool present_[NAMES] = {};
  bool held_[NAMES] = {};
  bool relocated_[NAMES] = {};
  Report report_{};
};

// A pid that names no process: a child that has been reaped.
inline pid_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Resident and peak memory of pid in KiB, from /proc; anon_kb is the part
// that is not pages of files (program and libraries), which is what would
// grow if the daemon kept what it allocates.
struct Memory {
  long rss_kb = -1;
  long anon_kb = -1;
  long peak_kb = -1;
};

inline Memory memory_of(pid_t pid) {
  Memory m;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) m.anon_kb = atol(line.c_str() + 8);
  }
  return m;
}

class LoadTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
    ASSERT_EQ(result_of(add(REFERENCE)), MNG_OK);
    ASSERT_EQ(unlink((user_dir(REFERENCE) + SETTINGS).c_str()), 0);
    ASSERT_EQ(result_of(prepare(REFERENCE)), MNG_OK);
    reference_ = read_file(user_dir(REFERENCE) + SETTINGS);
    original_ = read_file(ORIGINAL + SETTINGS);
    ASSERT_NE(reference_, original_);
  }

  // Runs CLIENTS processes of count requests each at once; their reports.
  std::vector<Report> run_clients(int first_client, int count) {
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < CLIENTS; ++k) {
      pid_t child = fork();
      if (child == 0) {
        close(pipe_fds[0]);
        Report report = Client(first_client + k, original_, reference_).run(count);
        _exit(write(pipe_fds[1], &report, sizeof report) == sizeof report ? 0 : 1);
      }
      children.push_back(child);
    }
    close(pipe_fds[1]);
    std::vector<Report> reports;
    Report report;
    while (read(pipe_fds[0], &report, sizeof report) == sizeof report) reports.push_back(report);
    close(pipe_fds[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    EXPECT_EQ(reports.size(), static_cast<size_t>(CLIENTS));
    for (const Report& r : reports) {
      EXPECT_EQ(r.wrong, 0) << r.first_wrong << " (and " << r.wrong - 1 << " more)";
    }
    return reports;
  }

  struct Load {
    std::vector<Report> warm_up, reports;
    Memory warmed, after;  // the daemon's, after the warm-up and after the run
    pid_t last_caller = -1;
  };

  // A warm-up of every kind of request, so that what the daemon allocates
  // once (converters, buffers) is in place, then the run; each ends with a
  // request from a gone process whose sweep drops the clients.
  Load run_load() {
    Load load;
    const pid_t daemon = sandbox::daemon_pid();
    load.warm_up = run_clients(0, WARM_UP_REQUESTS);
    EXPECT_EQ(result_of(info(dead_pid())), MNG_OK);
    load.warmed = memory_of(daemon);
    load.reports = run_clients(CLIENTS, REQUESTS);
    load.last_caller = dead_pid();
    EXPECT_EQ(result_of(info(load.last_caller)), MNG_OK);
    load.after = memory_of(daemon);
    return load;
  }

  std::string reference_;
  std::string original_;
};

}  // namespace load_clients
