// The daemon and its limit on open files: a start with fewer descriptors
// than serving a request needs is refused, saying how many there are and
// are needed; live clients never take the descriptors that requests need;
// and an accept that fails at the limit does not make the loop spin.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "daemon/startup.h"
#include "tests/integration/tool_run.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
constexpr int CLIENTS = 100;
constexpr rlim_t LIMIT = 64;

int32_t result_of(const Bytes& reply) { return le32_at(reply, 1); }

// Installs a filter of system calls (filter) in this process and the
// programs it runs.
void install_filter(sock_filter* filter, size_t length) {
  sock_fprog program{static_cast<unsigned short>(length), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// Where the kernel has no fork or vfork call of its own, a number that
// names no call.
#ifdef __NR_fork
constexpr unsigned CALL_FORK = __NR_fork;
constexpr unsigned CALL_VFORK = __NR_vfork;
#else
constexpr unsigned CALL_FORK = ~0U;
constexpr unsigned CALL_VFORK = ~0U;
#endif

// Makes every later attempt of this process and its programs to make a
// process fail with EAGAIN, as when no process is left to its user (a
// limit on processes does not bind root, the sandbox's user).
void refuse_new_processes() {
  // The sanitizers' leak check at exit makes a thread of its own.
  const char* options = getenv("ASAN_OPTIONS");
  std::string with_no_leak_check = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", with_no_leak_check.c_str(), 1);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CALL_FORK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CALL_VFORK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  install_filter(filter, sizeof filter / sizeof filter[0]);
}

// Ends the process that writes 4 bytes in one call: the forked daemon, as
// it is about to tell the starter its pid (the starter of a fresh sandbox
// writes no such thing).
void end_at_the_handshake() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter, sizeof filter / sizeof filter[0]);
}

// Runs the daemon with in_child done first in its process.
tool::Run start_after(std::function<void()> in_child) {
  tool::How how;
  how.program = VIMU_DAEMON_PATH;
  how.together = true;
  how.in_child = std::move(in_child);
  return tool::run({}, how);
}

// Runs the daemon with at most limit open files, the standard streams
// being the only descriptors it inherits.
tool::Run start_with_files(rlim_t limit) {
  return start_after([limit] {
    close_range(3, ~0U, 0);
    const rlimit files{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
  });
}

// The number the start's refusal names after "needs", or 0.
int needed_in(const std::string& words) {
  size_t at = words.find("needs ");
  return at == std::string::npos ? 0 : atoi(words.c_str() + at + 6);
}

class StartLimitTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

// Below the number it names, every start is refused in words and leaves
// nothing behind; at that number every kind of request is served whole.
TEST_F(StartLimitTest, StartNeedsTheDescriptorsOfOneRequestAndTheyServeIt) {
  tool::Run fewest = start_with_files(4);
  const int needed = needed_in(fewest.out);
  ASSERT_GT(needed, 4) << fewest.out;
  for (int limit = 4; limit < needed; ++limit) {
    tool::Run refused = start_with_files(static_cast<rlim_t>(limit));
    EXPECT_EQ(refused.status, START_FEW_DESCRIPTORS) << limit;
    EXPECT_EQ(refused.out, "vimumngdaemon: too few descriptors: the limit on open files is " + std::to_string(limit) +
                               " and 3 are open at the start, but serving a request needs " + std::to_string(needed) +
                               " (raise the limit to at least " + std::to_string(needed) + ")\n");
    EXPECT_FALSE(path_exists(SOCKET)) << limit;
    EXPECT_EQ(sandbox::daemon_pid(), -1) << limit;
  }

  tool::Run started = start_with_files(static_cast<rlim_t>(needed));
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_GT(sandbox::daemon_pid(), 0);
  const std::string name = "taro";
  const std::string dir = "/var/opt/vimuzo/users/taro/";
  EXPECT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z(name) + z("")), SOCKET)), MNG_OK);
  EXPECT_EQ(list_dir(dir), "a,kana.sty main.dic place.dic roman.sty standard.sty user.dic user2.dic vimuzo.aen")
      << "the new directory is filled";
  EXPECT_EQ(result_of(exchange(frame(REQ_ATTACH_USER, getpid(), std::string(5, '\0') + z(name)), SOCKET)),
            MNG_OK);
  ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
  EXPECT_EQ(result_of(exchange(frame(REQ_PREPARE_USER, getpid(), z(name)), SOCKET)), MNG_OK);
  EXPECT_TRUE(path_exists(dir + "vimuzo.aen"));
  EXPECT_EQ(result_of(exchange(frame(REQ_DETACH_USER, getpid(), std::string(4, '\0') + z(name)), SOCKET)),
            MNG_OK);
  EXPECT_EQ(result_of(exchange(frame(REQ_DELETE_USER, getpid(), z(name)), SOCKET)), MNG_OK);
  EXPECT_FALSE(path_exists(dir));
}

// CPU time that process pid has run, in nanoseconds, or -1.
long long cpu_ns(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  return stat.empty() ? -1 : atoll(stat.c_str());
}

// Runs this thread on the CPU for ns nanoseconds of its own CPU time.
void burn_cpu(long long ns) {
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < ns);
}

// The lowest descriptor number that process pid has free.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> open = open_descriptors(pid);
  int fd = 0;
  while (open.count(fd) != 0) ++fd;
  return fd;
}

// A connection to the daemon with request sent; empty when that fails.
UniqueFd send_request(const Bytes& request) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SOCKET.c_str());
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return UniqueFd();
  }
  return fd;
}

class DescriptorLimitTest : public ServingTest {
 protected:
  void TearDown() override {
    for (pid_t pid : clients_) kill(pid, SIGKILL);
    for (pid_t pid : clients_) waitpid(pid, nullptr, 0);
    ServingTest::TearDown();
  }
  std::vector<pid_t> clients_;
};

TEST_F(DescriptorLimitTest, RequestsAreServedWithMoreLiveClientsThanDescriptors) {
  const rlimit low{LIMIT, LIMIT};
  ASSERT_EQ(prlimit(sandbox::daemon_pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  for (int i = 0; i < CLIENTS; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    clients_.push_back(pid);
    ASSERT_EQ(result_of(exchange(frame(REQ_GET_SERVER_INFO, pid), SOCKET)), MNG_OK) << i;
  }
  const std::string name = "taro";
  EXPECT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z(name) + z("")), SOCKET)), MNG_OK);
  EXPECT_EQ(result_of(exchange(frame(REQ_ATTACH_USER, getpid(), std::string(5, '\0') + z(name)),
                               SOCKET)),
            MNG_OK);
  ASSERT_EQ(unlink("/var/opt/vimuzo/users/taro/vimuzo.aen"), 0);
  EXPECT_EQ(result_of(exchange(frame(REQ_PREPARE_USER, getpid(), z(name)), SOCKET)), MNG_OK);
  EXPECT_TRUE(path_exists("/var/opt/vimuzo/users/taro/vimuzo.aen"));
  EXPECT_EQ(result_of(exchange(frame(REQ_DETACH_USER, getpid(), std::string(4, '\0') + z(name)),
                               SOCKET)),
            MNG_OK);
  EXPECT_EQ(result_of(exchange(frame(REQ_DELETE_USER, getpid(), z(name)), SOCKET)), MNG_OK);

  // Clients that end still leave, watched or not.
  for (pid_t pid : clients_) kill(pid, SIGKILL);
  for (pid_t pid : clients_) waitpid(pid, nullptr, 0);
  clients_.clear();
  EXPECT_EQ(result_of(exchange(frame(REQ_GET_SERVER_INFO, getpid()), SOCKET)), MNG_OK);
  EXPECT_EQ(read_file("/var/run/vimuserver/vimulibprocs.dat").size(), 4u) << "only the caller left";
}

TEST_F(StartLimitTest, DaemonThatCannotBeMadeOrEndsAtOnceFailsTheStartInWords) {
  struct Case {
    void (*in_child)();
    int status;
    const char* words;
  };
  const Case cases[] = {
      {refuse_new_processes, START_NO_PROCESS,
       "vimumngdaemon: cannot start the daemon's process: Resource temporarily unavailable\n"},
      {end_at_the_handshake, START_DAEMON_ENDED, "vimumngdaemon: the daemon ended before it served\n"},
  };
  for (const Case& c : cases) {
    tool::Run started = start_after(c.in_child);
    EXPECT_EQ(started.status, c.status) << c.words;
    EXPECT_EQ(started.out, c.words);
    EXPECT_FALSE(path_exists(SOCKET)) << c.words;
    EXPECT_EQ(sandbox::daemon_pid(), -1) << c.words;
  }
}

// A connection waits in the backlog while the daemon has no descriptor to
// accept it with. The loop must pause between its tries: over a stretch in
// which this test runs on the CPU for a fixed time, a spinning daemon runs
// about as long (the scheduler shares the CPU between them evenly under
// any load), a pausing one hardly at all.
TEST_F(DescriptorLimitTest, AcceptAtTheLimitPausesAndServesOnceDescriptorsAreBack) {
  const pid_t daemon = sandbox::daemon_pid();
  ASSERT_GE(cpu_ns(daemon), 0) << "no CPU time of the daemon in /proc";
  rlimit saved;
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit full{static_cast<rlim_t>(lowest_free_descriptor(daemon)), saved.rlim_max};
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &full, nullptr), 0);

  UniqueFd waiting = send_request(frame(REQ_GET_SERVER_DIR, getpid()));
  ASSERT_TRUE(waiting);
  constexpr long long WINDOW_NS = 300000000;
  long long before = cpu_ns(daemon);
  burn_cpu(WINDOW_NS);
  long long spent = cpu_ns(daemon) - before;
  EXPECT_LT(spent, WINDOW_NS / 4) << "the daemon ran " << spent / 1000000 << " ms while the test ran "
                                  << WINDOW_NS / 1000000 << " ms";

  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &saved, nullptr), 0);
  pollfd p{waiting.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the waiting connection was not served";
  unsigned char reply[64];
  EXPECT_EQ(read(waiting.get(), reply, sizeof reply), 29);
  EXPECT_EQ(reply[0], 'C');
}

}  // namespace
