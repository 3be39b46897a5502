// Shared pieces of the crash, disk-full and load tests: the requests as a
// client sends them, runs of the administrator's tool, and the scans for
// what an interrupted or failed write could leave behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "base/printable.h"
#include "vimu/protocol.h"

namespace durability {

inline const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
inline const std::string SYSTEM = "/var/opt/vimuzo/system";
inline const std::string USERINFO = SYSTEM + "/vimuuserinfo.dat";
inline const std::string USERS = "/var/opt/vimuzo/users";
inline const std::string ORIGINAL = "/opt/vimuzo/share/original/";
inline const std::string PID_LIST = "/var/run/vimuserver/vimulibprocs.dat";
inline const std::string SETTINGS = "vimuzo.aen";
inline const std::string WORK_FILE = ".vimuzo.aen.relocating";
inline const std::string TEMP_PREFIX = ".vimu-tmp.";

inline Bytes add(const std::string& name, int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_ADD_USER, pid, z(name) + z("")), SOCKET, timeout_ms);
}
inline Bytes del(const std::string& name, int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_DELETE_USER, pid, z(name)), SOCKET, timeout_ms);
}
inline Bytes attach(const std::string& name, int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_ATTACH_USER, pid, std::string(5, '\0') + z(name)), SOCKET, timeout_ms);
}
inline Bytes detach(const std::string& name, int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_DETACH_USER, pid, std::string(4, '\0') + z(name)), SOCKET, timeout_ms);
}
inline Bytes prepare(const std::string& name, int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_PREPARE_USER, pid, z(name)), SOCKET, timeout_ms);
}
inline Bytes info(int32_t pid = getpid(), int timeout_ms = 5000) {
  return exchange(frame(REQ_GET_SERVER_INFO, pid), SOCKET, timeout_ms);
}

// The result of a reply; 0 (no result code has that value) when there was
// no reply.
inline int32_t result_of(const Bytes& reply) { return reply.size() >= 5 ? le32_at(reply, 1) : 0; }
inline const char* name_of(int32_t result) { return result == 0 ? "no reply" : mng_result_name(result); }

// The user's default directory, ending in "/".
inline std::string user_dir(const std::string& name) {
  std::string encoded;
  if (name == ".") {
    encoded = "%2e";
  } else if (name == "..") {
    encoded = "%2e%2e";
  } else {
    for (char c : name) encoded += c == '/' ? std::string("%2f") : std::string(1, c);
  }
  return USERS + "/" + encoded + "/";
}

// Compares file contents without printing them whole: where they first
// differ and the two lengths.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "contents differ from byte " << at << " (" << actual.size()
                                       << " bytes, expected " << expected.size() << ")";
}

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs vimumngctl with args and collects what it prints.
inline ToolRun run_ctl(const std::vector<std::string>& args) {
  ToolRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> argv{const_cast<char*>("vimumngctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VIMU_CTL_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

// The users in the database as `vimumngctl list` prints them (each name in
// its printable form); *status gets the tool's exit status.
inline std::set<std::string> listed_users(int* status) {
  ToolRun run = run_ctl({"list"});
  *status = run.status;
  std::set<std::string> users;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) users.insert(line);
  return users;
}

// Paths under root of temporary and work files that only a write in
// progress may hold.
inline std::vector<std::string> leftovers(const std::string& root) {
  static std::vector<std::string>* found;
  std::vector<std::string> result;
  found = &result;
  nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, FTW* ftw) {
        const char* base = path + ftw->base;
        if (strncmp(base, TEMP_PREFIX.c_str(), TEMP_PREFIX.size()) == 0 || base == WORK_FILE) {
          found->push_back(path);
        }
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

// Sorted names in dir, temporary and work files left out, one a line.
inline std::string settled_entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name.rfind(TEMP_PREFIX, 0) == 0 || name == WORK_FILE) {
        continue;
      }
      names.insert(name);
    }
    closedir(d);
  }
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

}  // namespace durability
