// A FIFO (or another file that is not a regular file) where one of the
// service's own files belongs: the start refuses it in words instead of
// waiting for ever on the open, and a serving daemon's requests never wait
// on one either.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "vimu/protocol.h"
#include "vimu/result.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string SYSTEM = "/var/opt/vimuzo/system/";
const std::string USERINFO = SYSTEM + "vimuuserinfo.dat";
const std::string PATHINFO = SYSTEM + "vimuuserpathinfo.dat";
const std::string PIDLIST = "/var/run/vimuserver/vimulibprocs.dat";

std::string empty_userinfo() { return UserInfoFileBuilder().build(); }

class FifoStartTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    HangGuard::on_hang = [] {};
  }
};

TEST_F(FifoStartTest, AFifoInPlaceOfAServiceFileStopsTheStartInWords) {
  // Each case pairs the path of the FIFO with the exit status of the start and the words it must
  // print.
  const struct Case {
    std::string path;
    int status;
    std::string words;
  } cases[] = {
      {USERINFO, 248, "the user database " + USERINFO + " is not a regular file"},
      {PATHINFO, 248, "the path-info file " + PATHINFO + " is not a regular file"},
      {USERINFO + ".journal", 248, "cannot be finished from its journal"},
      {PIDLIST, 255, "the pid list file " + PIDLIST + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every round begins with a regular database, so that in the later cases the FIFO under test
    // is what stops the start.
    ASSERT_TRUE(write_file(USERINFO, empty_userinfo(), 0600));
    // The pid list's FIFO needs this directory; from the second round on it exists already, which
    // EEXIST allows.
    ASSERT_EQ(mkdir("/var/run/vimuserver", 0755) == 0 || errno == EEXIST, true);
    // mkfifo fails on a path that exists, so the database just written has to go first when it is
    // the file under test.
    if (c.path == USERINFO) unlink(USERINFO.c_str());
    ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    sandbox::StartResult started;
    {
      // The guard covers the start alone and ends with this block; started is declared outside so
      // that the checks below can read it.
      HangGuard guard("the start with a FIFO at " + c.path);
      started = sandbox::start_daemon();
    }
    EXPECT_EQ(started.status, c.status);
    EXPECT_TRUE(has(started.output, c.words)) << started.output;
    EXPECT_FALSE(path_exists(SOCKET));
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left for the administrator";
    // The next round expects its own FIFO to be the only one.
    ASSERT_EQ(unlink(c.path.c_str()), 0);
  }
}

TEST_F(FifoStartTest, AFifoPlantedWhileServingFailsTheRequestAndNotTheService) {
  // The daemon has to start on a regular file; the FIFO takes over the same path only once it is
  // serving.
  ASSERT_TRUE(write_file(USERINFO, empty_userinfo(), 0600));
  sandbox::start_serving();
  ASSERT_EQ(unlink(USERINFO.c_str()), 0);
  ASSERT_EQ(mkfifo(USERINFO.c_str(), 0600), 0);
  {
    HangGuard guard("an add with a FIFO as the user database");
    Bytes reply = exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET, 5000);
    // The result code is in bytes 1 to 4, after the reply's letter, so anything shorter than 5
    // bytes cannot be read as a result. A request left waiting on the FIFO would end here.
    ASSERT_GE(reply.size(), 5u);
    EXPECT_NE(le32_at(reply, 1), MNG_OK);
    Bytes again = exchange(frame(REQ_GET_SERVER_DIR, getpid()), SOCKET, 5000);
    // The 29 bytes are the letter, 4 bytes of result, and the 23 characters of
    // /opt/vimuzo/lib/server/ with their closing zero byte.
    EXPECT_EQ(again.size(), 29u) << "the daemon serves on";
  }
  sandbox::stop_daemon();
}

}  // namespace
