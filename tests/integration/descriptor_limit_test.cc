// Live clients never take the descriptors that requests need: a daemon
// whose limit on open files is lower than the number of its live clients
// still serves every request.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
constexpr int CLIENTS = 100;
constexpr rlim_t LIMIT = 64;

int32_t result_of(const Bytes& reply) { return le32_at(reply, 1); }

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

}  // namespace
