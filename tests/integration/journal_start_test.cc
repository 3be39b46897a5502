// A change a crash left in the journal is finished at the start only into
// the user-info file it was made on: with an older copy put back in its
// place, the start refuses in words, writes nothing and keeps the journal,
// and check names it.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/paths.h"
#include "tests/integration/tool_run.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"
#include "userdb/journal.h"

namespace {

const std::string JOURNAL = std::string(USERINFO_FILE) + JOURNAL_SUFFIX;

class JournalStartTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

TEST_F(JournalStartTest, AJournalMadeOnAnotherCopyOfTheFileStopsTheStartAndIsKept) {
  // The crash: an add of a second user journaled on a file of one user.
  ASSERT_TRUE(write_file(USERINFO_FILE, UserInfoFileBuilder().add("taro").build(), 0600));
  snprintf(userinfo_path, sizeof userinfo_path, "%s", USERINFO_FILE);
  {
    UniqueFile db(fopen(USERINFO_FILE, "rb+"));
    ASSERT_NE(db, nullptr);
    UdbChange add;
    add.put(2128, std::string(16, '\0').append("jiro").append(60, '\0').data(), 80);
    add.put_be32(36 + 4 * 100, 2128);
    ASSERT_TRUE(add.stage(db.get()));
  }
  const std::string journal = read_file(JOURNAL);
  // Then an older copy, whose second user sits where the add would write.
  const std::string copy = UserInfoFileBuilder().add("taro").add("hanako").build();
  ASSERT_TRUE(write_file(USERINFO_FILE, copy, 0600));

  sandbox::StartResult started = sandbox::start_daemon();
  EXPECT_EQ(started.status, 248);
  EXPECT_EQ(started.output, "vimumngdaemon: the journal " + JOURNAL +
                                " holds a change that was not made on the user database " + USERINFO_FILE +
                                " (the bytes at offset 2144 are neither those before the change nor those "
                                "after it): the journal is kept; run 'vimumngctl check', then 'vimumngctl "
                                "restore' from a dump or 'vimumngctl repair'\n");
  EXPECT_EQ(read_file(USERINFO_FILE), copy);
  EXPECT_EQ(read_file(JOURNAL), journal);

  tool::Run check = tool::run({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(tool::has(check.out, "fault: journal " + JOURNAL +
                                       ": a pending change that was not made on this "
                                       "user-info file"))
      << check.out;

  // repair then puts the copy's users in a new file and the journal aside
  // with the copy, and the daemon starts.
  tool::Run repaired = tool::run({"repair"});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_TRUE(tool::has(repaired.err, "holds a change that was not made on this file")) << repaired.err;
  EXPECT_FALSE(path_exists(JOURNAL));
  const std::string out = repaired.out;
  const std::string kept =
      out.substr(out.find("kept as ") + 8, out.find('\n', out.find("kept as ")) - out.find("kept as ") - 8);
  EXPECT_EQ(read_file(kept), copy);
  EXPECT_EQ(read_file(kept + ".journal"), journal);
  EXPECT_EQ(tool::run({"check"}).out, "sound: 2 users, 0 free records\n");
  sandbox::start_serving();
  sandbox::stop_daemon();
}

}  // namespace
