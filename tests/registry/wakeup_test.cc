// The start-up sweep: every live registered process gets the wake-up byte
// on its own socket; whatever cannot be woken leaves the registry, the pid
// list file and the run directory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "registry/proc.h"
#include "tests/registry/fixture.h"
#include "vimu/protocol.h"

namespace {

using Pids = std::vector<int32_t>;

using WakeUpTest = RegistrySandbox;

// Everything the one queued connection on listener carries until EOF;
// "no connection" when none is queued.
std::string accept_and_read_all(int listener) {
  UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return "no connection";
  timeval timeout{2, 0};
  setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got;
  char buffer[16];
  for (;;) {
    ssize_t n = read(conn.get(), buffer, sizeof buffer);
    if (n == 0) return got;
    if (n < 0) return got + " (no EOF: " + strerror(errno) + ")";
    got.append(buffer, static_cast<size_t>(n));
  }
}

TEST_F(WakeUpTest, WakesTheListenerAndDropsEveryProcessThatCannotBeWoken) {
  const int32_t self = getpid();
  LiveChild deaf;
  const int32_t gone = dead_pid();

  UniqueFd listener(bind_socket(wait_path(self), true));
  ASSERT_TRUE(listener);
  fcntl(listener.get(), F_SETFL, O_NONBLOCK);
  // A socket file nobody listens on any more, as a client that hung leaves.
  UniqueFd refusing(bind_socket(wait_path(deaf.pid()), false));
  ASSERT_TRUE(refusing);
  ASSERT_TRUE(write_file(wait_path(gone), ""));

  // Pid 0 always passes the liveness test, but nothing answers for it.
  for (int32_t pid : {self, gone, 0, deaf.pid()}) ASSERT_EQ(proc_add_name(pid, "taro"), MNG_OK);

  EXPECT_EQ(proc_sweep(0, 1), MNG_ERR_CONNECT) << "the last live process could not be woken";

  EXPECT_EQ(registered_pids(), (Pids{self}));
  EXPECT_EQ(held_names(proc_head), std::vector<std::string>{"taro"});
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self}));
  EXPECT_FALSE(path_exists(wait_path(deaf.pid())));
  EXPECT_FALSE(path_exists(wait_path(gone)));
  EXPECT_TRUE(path_exists(wait_path(self)));

  EXPECT_EQ(accept_and_read_all(listener.get()), std::string(1, static_cast<char>(MSG_WAKEUP)));
  EXPECT_EQ(accept_and_read_all(listener.get()), "no connection") << "woken exactly once";
}

// The result tells whether the last live process could be woken; a dead
// entry, wherever it stands, is dropped and changes nothing.
TEST_F(WakeUpTest, ResultIsThatOfTheLastLiveProcess) {
  enum Kind { LISTENING, DEAF, DEAD };
  const struct {
    const char* what;
    std::vector<Kind> order;
    ResultCode result;
  } cases[] = {
      {"deaf, then listening", {DEAF, LISTENING}, MNG_OK},
      {"listening, then dead", {LISTENING, DEAD}, MNG_OK},
      {"listening, then deaf", {LISTENING, DEAF}, MNG_ERR_CONNECT},
  };
  const int32_t self = getpid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveChild deaf;
    const int32_t gone = dead_pid();
    UniqueFd listener(bind_socket(wait_path(self), true));
    ASSERT_TRUE(listener);
    for (Kind kind : c.order) {
      const int32_t pid = kind == LISTENING ? self : kind == DEAF ? deaf.pid() : gone;
      ASSERT_NE(proc_find(pid, 1, nullptr), nullptr);
    }

    EXPECT_EQ(proc_sweep(0, 1), c.result);
    EXPECT_EQ(registered_pids(), (Pids{self}));
    EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({self}));
    proc_free_all(1);  // and the listener's socket file with it
  }
}

TEST_F(WakeUpTest, ListenerThatStoppedAcceptingDoesNotHoldTheSweep) {
  UniqueFd listener(bind_socket(wait_path(getpid()), true));
  ASSERT_TRUE(listener);
  // Fill the backlog: further connects would wait for ever.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, wait_path(getpid()).c_str(), sizeof addr.sun_path - 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_NE(proc_find(getpid(), 1, nullptr), nullptr);
  EXPECT_EQ(proc_sweep(0, 1), MNG_ERR_CONNECT);
  EXPECT_EQ(registered_pids(), Pids{});
}

}  // namespace
