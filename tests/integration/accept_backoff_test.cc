// The pause between accepts that fail for want of descriptors grows, but
// only to a bound: however many tries failed, a daemon given its
// descriptors back serves the waiting connection at once. Were the pause
// to double without end, the tries below would take hours.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "tests/integration/durability.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sandbox.h"

namespace {

// Failed tries to sit through: doubling from 1 ms, the last pause alone
// would pass 17 minutes.
constexpr long TRIES = 20;

// The times process pid has gone to sleep of its own accord; each pause
// between tries is one.
long sleeps_of(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 24);
}

// A connection to the daemon with a request for its directory sent;
// empty when that fails.
UniqueFd send_request() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", durability::SOCKET.c_str());
  const Bytes request = frame(REQ_GET_SERVER_DIR, getpid());
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return UniqueFd();
  }
  return fd;
}

// True when the whole reply to that request comes on fd.
bool replied(int fd) {
  pollfd p{fd, POLLIN, 0};
  unsigned char reply[64];
  return poll(&p, 1, -1) == 1 && read(fd, reply, sizeof reply) == 29 && reply[0] == 'C';
}

class AcceptBackoffTest : public ServingTest {};

TEST_F(AcceptBackoffTest, ManyFailedAcceptsStillServeOnceDescriptorsAreBack) {
  const pid_t daemon = sandbox::daemon_pid();
  ASSERT_GE(sleeps_of(daemon), 0) << "no count of the daemon's sleeps in /proc";
  rlimit saved;
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &saved), 0);
  std::set<int> open = open_descriptors(daemon);
  int lowest_free = 0;
  while (open.count(lowest_free) != 0) ++lowest_free;
  const rlimit full{static_cast<rlim_t>(lowest_free), saved.rlim_max};
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &full, nullptr), 0);

  HangGuard guard("the daemon's pauses between failed accepts", 25);
  // The accept the daemon was blocked in when the limit came down holds a
  // descriptor already: the first connection takes it.
  UniqueFd first = send_request();
  ASSERT_TRUE(first);
  ASSERT_TRUE(replied(first.get()));

  UniqueFd waiting = send_request();
  ASSERT_TRUE(waiting);
  const long before = sleeps_of(daemon);
  while (sleeps_of(daemon) - before < TRIES) {
    pollfd p{waiting.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5), 0) << "served without descriptors after " << sleeps_of(daemon) - before << " pauses";
  }

  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_TRUE(replied(waiting.get()));
}

}  // namespace
