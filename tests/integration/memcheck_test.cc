// The daemon under a memory checker: a connection that sends nothing, and
// requests cut short after any byte, are answered or dropped from the
// bytes received alone. recv is interposed in the daemon (tests/support/
// recv_poison.cc) so that bytes it did not write are stop requests, and
// undefined to the checker, which otherwise takes a buffer handed to recv
// as written whole.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string LOG_DIR = "/run/vimu-memcheck";
#ifdef VIMU_RECV_POISON_PATH
const char* const RECV_POISON = VIMU_RECV_POISON_PATH;
#else
const char* const RECV_POISON = nullptr;
#endif
constexpr int CHECKER_FAULT = 97;  // the checker's exit status when it saw errors

// The program's path on PATH, or empty.
std::string on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Connects and closes again without sending a byte.
bool connect_and_close() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, SOCKET.c_str(), sizeof addr.sun_path - 1);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// Everything the checker wrote, one file per process.
std::string checker_logs() {
  std::string all;
  std::istringstream names(list_dir(LOG_DIR));
  for (std::string name; names >> name;) all += "--- " + name + "\n" + read_file(LOG_DIR + "/" + name);
  return all;
}

using MemcheckTest = SandboxTest;

TEST_F(MemcheckTest, EmptyAndCutRequestsUseOnlyTheBytesReceived) {
  const std::string valgrind = on_path("valgrind");
  if (RECV_POISON == nullptr) {
    return sandbox::skip_or_fail("built without valgrind's header (scripts/install-deps.sh installs it)");
  }
  if (valgrind.empty()) return sandbox::skip_or_fail("valgrind is not installed (scripts/install-deps.sh)");
  sandbox::install_fixture_tree();
  ASSERT_TRUE(make_dirs(LOG_DIR, 0700));
  ASSERT_EQ(setenv("LD_PRELOAD", RECV_POISON, 1), 0);
  sandbox::StartResult started = sandbox::start_daemon_under(
      {valgrind, "--tool=memcheck", "--trace-children=yes", "--child-silent-after-fork=no",
       "--error-exitcode=" + std::to_string(CHECKER_FAULT), "--log-file=" + LOG_DIR + "/%p"});
  unsetenv("LD_PRELOAD");
  ASSERT_EQ(started.status, 0) << started.output << checker_logs();
  ASSERT_GT(sandbox::daemon_pid(), 0) << started.output << checker_logs();

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connect_and_close());
  // Every request code, cut after each of its first bytes.
  const Bytes add = frame(REQ_ADD_USER, getpid(), z("taro") + z(""));
  for (int code : {REQ_GET_SERVER_DIR, REQ_GET_SERVER_INFO, REQ_ATTACH_USER, REQ_DETACH_USER,
                   REQ_GET_STATUS, REQ_ADD_USER, REQ_DELETE_USER, REQ_PREPARE_USER}) {
    Bytes whole = frame(code, getpid(), std::string(5, '\0') + z("taro"));
    for (size_t length = 1; length < 7; ++length) {
      exchange(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)), SOCKET, 20000);
    }
  }
  // The checker does not keep the daemon from serving.
  EXPECT_EQ(le32_at(exchange(add, SOCKET, 20000), 1), MNG_OK);

  EXPECT_EQ(sandbox::stop_daemon(60000), 0) << checker_logs();
  EXPECT_NE(checker_logs().find("Memcheck"), std::string::npos) << "the checker never ran:\n"
                                                                 << checker_logs();
}

}  // namespace
