// A restore that adds stored directories to the path-info file and then
// fails to write the new user-info file (here, past a limit on file size
// that the few path-info bytes stay under) takes the path-info file back:
// one it made is gone, one it added to holds its old bytes, and no
// temporary file is left beside them.
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "base/paths.h"
#include "tests/integration/durability.h"
#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"

namespace {

using namespace durability;

// Room for a path-info file with a few strings and for the user-info file
// of a few users (its header and buckets alone take 1 900 bytes), which the
// restore reads into memory first, but none for one of forty users more.
constexpr rlim_t LIMIT = 4096;
constexpr int MORE_USERS = 40;

void limit_file_size() {
  rlimit limit{LIMIT, LIMIT};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
}

const std::string DUMP = "/run/vimu-restore.dump";

class RestoreTakeBackTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    ASSERT_EQ(sandbox::start_daemon().status, 0);
    ASSERT_EQ(result_of(add("taro")), MNG_OK);
    ASSERT_EQ(sandbox::stop_daemon(), 0);
  }
};

TEST_F(RestoreTakeBackTest, FailedRestoreLeavesThePathInfoFileAsItWas) {
  struct Case {
    const char* what;
    const char* before;  // a dump restored first without the limit, or none
  };
  const Case cases[] = {
      {"made by the restore", nullptr},
      {"added to by the restore", "# vimumngctl dump, format 1\ntaro\njiro\t/srv/jiro/\n# end: 2 users\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(PATHINFO_FILE);
    if (c.before != nullptr) {
      ASSERT_TRUE(write_file(DUMP, c.before));
      tool::Run first = tool::run({"restore", DUMP});
      ASSERT_EQ(first.status, 0) << first.err;
    }
    const bool had = path_exists(PATHINFO_FILE);
    ASSERT_EQ(had, c.before != nullptr);
    const std::string pathinfo = had ? read_file(PATHINFO_FILE) : "";
    const std::string userinfo = read_file(USERINFO);

    std::string dump = "# vimumngctl dump, format 1\ntaro\nhanako\t/srv/hanako/\n";
    for (int i = 0; i < MORE_USERS; ++i) dump += "user" + std::to_string(i) + "\n";
    dump += "# end: " + std::to_string(2 + MORE_USERS) + " users\n";
    ASSERT_TRUE(write_file(DUMP, dump));
    tool::How how;
    how.in_child = limit_file_size;
    tool::Run failed = tool::run({"restore", DUMP}, how);
    EXPECT_NE(failed.status, 0) << failed.out;
    EXPECT_TRUE(tool::has(failed.err, "the user database is as it was")) << failed.err;

    EXPECT_TRUE(same_bytes(read_file(USERINFO), userinfo));
    EXPECT_EQ(path_exists(PATHINFO_FILE), had);
    if (had) {
      EXPECT_TRUE(same_bytes(read_file(PATHINFO_FILE), pathinfo));
    }
    EXPECT_EQ(leftovers(SYSTEM), std::vector<std::string>());
  }
}

}  // namespace
