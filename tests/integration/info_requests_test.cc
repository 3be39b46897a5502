// The directory and information requests, and the registration and sweep
// that every request makes, byte for byte.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string PID_LIST = "/var/run/vimuserver/vimulibprocs.dat";

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A pid that names no process: a child that has been reaped.
pid_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

using InfoRequestsTest = ServingTest;

TEST_F(InfoRequestsTest, DirectoryReplyIsExact) {
  Bytes reply = exchange(frame(REQ_GET_SERVER_DIR, 300), SOCKET);
  EXPECT_EQ(as_string(reply), std::string("C\x01\x00\x00\x00", 5) + z("/opt/vimuzo/lib/server/"));
  EXPECT_EQ(reply.size(), 29u);
  EXPECT_EQ(read_file(PID_LIST), std::string("\x00\x00\x01\x2c", 4));
}

TEST_F(InfoRequestsTest, InformationReplyIsExact) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  Bytes reply = exchange(frame(REQ_GET_SERVER_INFO, getpid()), SOCKET);
  std::string expected = std::string("D\x01\x00\x00\x00", 5) + std::string("\x00\x00\x02\x00", 4) +
                         std::string(4, '\0') + z(host);
  EXPECT_EQ(as_string(reply), expected);
  EXPECT_EQ(reply.size(), 14 + strlen(host));
}

TEST_F(InfoRequestsTest, PidListFollowsRegistrationOrderAndDropsTheDead) {
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  pid_t self = getpid();
  exchange(frame(REQ_GET_SERVER_DIR, self), SOCKET);
  exchange(frame(REQ_GET_SERVER_INFO, sleeper), SOCKET);
  exchange(frame(REQ_GET_SERVER_DIR, self), SOCKET);
  EXPECT_EQ(read_file(PID_LIST), be32(self) + be32(sleeper));

  // A dead caller is kept by its own request, dropped by the next one of
  // another process, and its wake-up socket file goes with it.
  pid_t dead = dead_pid();
  char wake[64];
  snprintf(wake, sizeof wake, "/var/run/vimuserver/vimumsgqueuewait_%08lx",
           static_cast<unsigned long>(dead));
  exchange(frame(REQ_GET_SERVER_DIR, dead), SOCKET);
  EXPECT_EQ(read_file(PID_LIST), be32(self) + be32(sleeper) + be32(dead));
  ASSERT_TRUE(write_file(wake, ""));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  exchange(frame(REQ_GET_SERVER_INFO, self), SOCKET);
  EXPECT_EQ(read_file(PID_LIST), be32(self));
  EXPECT_FALSE(path_exists(wake));
}

}  // namespace
