// Peers whose request bytes have not come: they wait beside each other
// and hold nobody up, the oldest go first when there are too many for the
// descriptors a request needs, and a peer that sends late is still served.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "daemon/descriptors.h"
#include "daemon/waiting.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";

int32_t result_of(const Bytes& reply) { return reply.size() >= 5 ? le32_at(reply, 1) : 0; }

// A connection to the daemon that has sent nothing.
UniqueFd connect_silent() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SOCKET.c_str());
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// True when the daemon has closed its end of fd (nothing was sent on it).
bool closed_by_daemon(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char byte;
  return recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// The limit on open files under which pid has exactly free descriptor
// numbers left.
rlim_t limit_leaving(pid_t pid, int free) {
  std::set<int> open = open_descriptors(pid);
  int fd = 0;
  for (int left = free; left > 0; ++fd) {
    if (open.count(fd) == 0) --left;
  }
  return static_cast<rlim_t>(fd);
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class WaitingPeersTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

// A loop that waited for each silent peer in turn, seconds each, would
// keep a prepare behind a thousand of them for most of an hour.
TEST_F(WaitingPeersTest, AThousandSilentPeersHoldNeitherAPrepareNorAStatus) {
  constexpr size_t SILENT = 1000;
  rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < SILENT + 200) {
    return sandbox::skip_or_fail("needs a hard limit on open files of " + std::to_string(SILENT + 200));
  }
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  sandbox::start_serving();
  ASSERT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET)), MNG_OK);

  HangGuard guard("the requests behind the silent peers", 60);
  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < SILENT; ++i) {
    silent.push_back(connect_silent());
    ASSERT_TRUE(silent.back()) << i;
  }
  Bytes prepared = exchange(frame(REQ_PREPARE_USER, getpid(), z("taro")), SOCKET, 30000);
  EXPECT_EQ(result_of(prepared), MNG_OK);
  EXPECT_EQ(prepared.size(), 38u);
  Bytes status = exchange(frame(REQ_GET_STATUS, getpid()), SOCKET, 30000);
  ASSERT_GE(status.size(), 5u);
  EXPECT_EQ(status[0], REQ_GET_STATUS + REPLY_CODE_OFFSET);
  EXPECT_EQ(result_of(status), MNG_OK);

  // Each silent peer is closed at its own deadline, without a reply.
  char byte;
  EXPECT_EQ(read(silent.front().get(), &byte, 1), 0);
  EXPECT_EQ(read(silent.back().get(), &byte, 1), 0);
  silent.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
}

// The daemon's limit leaves room for KEPT waiting peers beside the
// descriptors of one request: MORE peers push as many of the oldest out,
// and a request still gets every descriptor it needs.
TEST_F(WaitingPeersTest, PeersPastTheDescriptorBoundAreClosedOldestFirst) {
  constexpr int KEPT = 5;
  constexpr int MORE = 3;
  sandbox::start_serving();
  ASSERT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET)), MNG_OK);
  const pid_t daemon = sandbox::daemon_pid();
  rlimit saved;
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit bound{limit_leaving(daemon, REQUEST_DESCRIPTORS + KEPT), saved.rlim_max};
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &bound, nullptr), 0);

  const int64_t first_connect = now_ms();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < KEPT + MORE; ++i) {
    silent.push_back(connect_silent());
    ASSERT_TRUE(silent.back()) << i;
  }
  // Behind every silent peer in the backlog: once it is answered, all of
  // them have been accepted. The add takes the most descriptors of all.
  EXPECT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z("jiro") + z("")), SOCKET)), MNG_OK);
  std::string seen;
  for (const UniqueFd& fd : silent) seen += closed_by_daemon(fd) ? 'x' : '.';
  const bool in_time = now_ms() - first_connect < REQUEST_WAIT_MS;
  EXPECT_EQ(result_of(exchange(frame(REQ_PREPARE_USER, getpid(), z("jiro")), SOCKET)), MNG_OK);
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &saved, nullptr), 0);
  if (!in_time) GTEST_SKIP() << "the machine took longer than a peer's wait; closed: " << seen;
  // The add's own connection waits too when the daemon takes it before
  // its bytes come, and then pushes out one more.
  const std::string pushed = std::string(MORE, 'x') + std::string(KEPT, '.');
  const std::string pushed_one_more = std::string(MORE + 1, 'x') + std::string(KEPT - 1, '.');
  EXPECT_TRUE(seen == pushed || seen == pushed_one_more) << seen;
}

// A peer whose bytes come after its accept, while others are served in
// between, gets its reply.
TEST_F(WaitingPeersTest, APeerThatSendsLateIsServedAndHoldsNobodyMeanwhile) {
  sandbox::start_serving();
  const int64_t connected = now_ms();
  UniqueFd late = connect_silent();
  ASSERT_TRUE(late);
  HangGuard guard("the requests beside the late peer", 20);
  // Served while the late peer waits, which is then served from the set
  // of waiting peers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exchange(frame(REQ_GET_SERVER_DIR, getpid()), SOCKET, 10000).size(), 29u) << i;
  }
  if (now_ms() - connected >= REQUEST_WAIT_MS) GTEST_SKIP() << "the machine took longer than a peer's wait";
  Bytes request = frame(REQ_GET_SERVER_INFO, getpid());
  ASSERT_EQ(send(late.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  unsigned char reply[MSG_MAX];
  ssize_t got = recv(late.get(), reply, sizeof reply, MSG_WAITALL);
  ASSERT_GE(got, 5);
  EXPECT_EQ(reply[0], REQ_GET_SERVER_INFO + REPLY_CODE_OFFSET);
  EXPECT_EQ(le32_at(Bytes(reply, reply + got), 1), MNG_OK);
}

}  // namespace
