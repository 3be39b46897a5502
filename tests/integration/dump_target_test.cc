// Where vimumngctl dump may write: never in the service's directories,
// however the path is spelled, and over an existing file only when that
// file is an earlier dump.
#include <unistd.h>

#include <string>

#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"

namespace {

using tool::has;

// Each test starts with a serving daemon that knows the user taro and with a private directory,
// dir_, for targets outside the service's directories.
class DumpTargetTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = make_temp_dir();
    ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  }
  void TearDown() override {
    remove_tree(dir_);
    ServingTest::TearDown();
  }
  std::string dir_;
};

// Each target is refused with status 1 and its own words, and the contents read beforehand show
// afterwards that nothing was written.
TEST_F(DumpTargetTest, TheServicesFilesAndOtherFilesAreNeverReplaced) {
  // The link gives the database a second spelling that does not begin with the service's
  // directory, so a comparison of the path as typed would let it through.
  ASSERT_EQ(symlink("/var/opt/vimuzo/system", (dir_ + "/system").c_str()), 0);
  ASSERT_TRUE(write_file(dir_ + "/passwd", "root:x:0:0:root:/root:/bin/bash\n"));
  const std::string database = read_file("/var/opt/vimuzo/system/vimuuserinfo.dat");
  const std::string settings = read_file("/var/opt/vimuzo/users/taro/vimuzo.aen");
  struct Case {
    std::string target;
    const char* words;
  };
  // new.dump does not exist yet, so only its directory can be the reason for refusing it. The last
  // target is the link itself, which lies in dir_, so it is refused for its file type and not for
  // its place.
  const Case cases[] = {
      {"/var/opt/vimuzo/system/vimuuserinfo.dat", "lies in the service's directory /var/opt/vimuzo/system/"},
      {dir_ + "/system/vimuuserinfo.dat", "lies in the service's directory /var/opt/vimuzo/system/"},
      {"/var/opt/vimuzo/users/taro/vimuzo.aen", "lies in the service's directory /var/opt/vimuzo/users/"},
      {"/var/run/vimuserver/new.dump", "lies in the service's directory /var/run/vimuserver"},
      {dir_ + "/passwd", "exists and is not a dump of the register; it is left as it is"},
      {dir_ + "/system", "exists and is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    tool::Run run = tool::run({"dump", c.target});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.err, c.words)) << run.err;
  }
  EXPECT_EQ(read_file("/var/opt/vimuzo/system/vimuuserinfo.dat"), database);
  EXPECT_EQ(read_file("/var/opt/vimuzo/users/taro/vimuzo.aen"), settings);
  EXPECT_EQ(read_file(dir_ + "/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
  // A refused dump must not create its target either.
  EXPECT_EQ(access("/var/run/vimuserver/new.dump", F_OK), -1);
  EXPECT_EQ(tool::run({"check"}).status, 0);
}

TEST_F(DumpTargetTest, AnEarlierDumpOrAnEmptyFileIsReplaced) {
  ASSERT_EQ(tool::run({"dump", dir_ + "/users.dump"}).status, 0);
  ASSERT_EQ(tool::run({"add", "hanako"}).status, 0);
  tool::Run again = tool::run({"dump", dir_ + "/users.dump"});
  EXPECT_EQ(again.status, 0) << again.err;
  // hanako was added after the first dump, so finding the name as a whole line proves that the
  // second dump took the place of the first.
  EXPECT_TRUE(has(read_file(dir_ + "/users.dump"), "\nhanako\n"));
  // An empty file holds nothing to lose, so it is accepted although it is no earlier dump.
  ASSERT_TRUE(write_file(dir_ + "/empty", ""));
  EXPECT_EQ(tool::run({"dump", dir_ + "/empty"}).status, 0);
  EXPECT_TRUE(has(read_file(dir_ + "/empty"), "\ntaro\n"));
}

}  // namespace
