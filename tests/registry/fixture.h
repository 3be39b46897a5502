// Shared pieces of the registry tests: a sandbox with the run directory in
// place and an empty registry left behind, readers of the registry lists,
// and processes whose pids are dead or alive on demand.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "registry/proc.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"

// Freeing an entry removes a file under the run directory, so every test
// that frees one runs in the sandbox.
class RegistrySandbox : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    ASSERT_TRUE(make_dirs(RUN_DIR, 0700));
  }
  void TearDown() override {
    proc_free_all(1);
    SandboxTest::TearDown();
  }
};

// The registered pids from proc_head forward; fails the test when walking
// back from proc_tail does not give the same list reversed.
inline std::vector<int32_t> registered_pids() {
  std::vector<int32_t> forward;
  for (ProcessEntry* e = proc_head; e != nullptr; e = e->next) forward.push_back(e->pid);
  std::vector<int32_t> backward;
  for (ProcessEntry* e = proc_tail; e != nullptr; e = e->prev) backward.insert(backward.begin(), e->pid);
  EXPECT_EQ(forward, backward) << "prev links disagree with next links";
  return forward;
}

// The held names of entry from first forward, checked the same way, and
// each checked to name entry as its owner.
inline std::vector<std::string> held_names(const ProcessEntry* entry) {
  std::vector<std::string> forward;
  for (HeldName* h = entry->first; h != nullptr; h = h->next) {
    EXPECT_EQ(h->owner, entry) << h->name;
    forward.push_back(h->name);
  }
  std::vector<std::string> backward;
  for (HeldName* h = entry->last; h != nullptr; h = h->prev) backward.insert(backward.begin(), h->name);
  EXPECT_EQ(forward, backward) << "prev links disagree with next links";
  return forward;
}

inline std::string wait_path(int32_t pid) {
  char path[WAIT_SOCKET_BUFFER];
  EXPECT_EQ(wait_socket_name(path, sizeof path, pid), 45);
  return path;
}

// The pid list file's coding, for building and comparing its bytes.
inline std::string be32_bytes(const std::vector<int32_t>& pids) {
  std::string bytes;
  for (int32_t pid : pids) {
    auto v = static_cast<uint32_t>(pid);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return bytes;
}

// A pid that named a process a moment ago and names none now.
inline int32_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_GT(child, 0);
  waitpid(child, nullptr, 0);
  return child;
}

// A child that lives until this object goes.
class LiveChild {
 public:
  LiveChild() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
    EXPECT_GT(pid_, 0);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int32_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A Unix stream socket bound at path; listening unless listen is false,
// which leaves a socket file that refuses connections. -1 on failure.
inline int bind_socket(const std::string& path, bool listen_too) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen_too && listen(fd, 5) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}
