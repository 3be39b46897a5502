// The journal's file: never cut shorter, so that rewriting it changes no
// metadata; bytes after the checksum are never read; only the two magics of
// its format make it pending.
#include <unistd.h>

#include <string>

#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/journal.h"

namespace {

class JournalFormatTest : public UserDbFilesTest {
 protected:
  std::string journal() const { return std::string(userinfo_path) + JOURNAL_SUFFIX; }
};

// Relies on set_be32 lengthening the empty string to four bytes; the replacement in the first test
// needs exactly four to keep the file's size.
std::string be32(uint32_t v) {
  std::string bytes;
  set_be32(bytes, 0, v);
  return bytes;
}

TEST_F(JournalFormatTest, ALongerOldJournalIsOverwrittenNotCut) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  const std::string stale(4096, '\xAA');
  ASSERT_TRUE(write_file(journal(), stale, 0600));
  UniqueFile db = open_userinfo(before);
  UdbChange change;
  change.put_be32(32, 0x00000850);
  ASSERT_TRUE(change.stage(db.get()));
  // Closed after staging and without a commit, so the new value can reach the file only through
  // the recovery below.
  db.reset();
  const std::string staged = read_file(journal());
  EXPECT_EQ(staged.size(), stale.size());
  EXPECT_EQ(staged.substr(0, 8), "VIMUJNL2");
  EXPECT_EQ(staged.back(), '\xAA') << "the stale tail stays";

  EXPECT_TRUE(udb_journal_pending(userinfo_path));
  EXPECT_EQ(udb_journal_recover(), MNG_OK);
  std::string after = before;
  // The expected file differs from the old one in these four bytes alone: had recovery taken the
  // 0xAA tail for further ranges, the comparison would fail.
  after.replace(32, 4, be32(0x850));
  EXPECT_EQ(userinfo(), after);
  EXPECT_FALSE(udb_journal_pending(userinfo_path));
}

TEST_F(JournalFormatTest, OnlyTheMagicsOfThisFormatArePending) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before);
  UdbChange change;
  change.put_be32(32, 0x00000850);
  ASSERT_TRUE(change.stage(db.get()));
  db.reset();
  const std::string staged = read_file(journal());
  for (const char* magic : {"VIMUJNL2", "VIMUJNLV", "VIMUJNL1", "VIMUJNLU", "vimujnl2"}) {
    // Only the first eight bytes change. The checksum does not cover them, so the rest stays valid
    // and the magic alone decides the answer.
    ASSERT_TRUE(write_file(journal(), magic + staged.substr(8), 0600));
    // A std::string on one side makes this compare characters; two const char pointers would
    // compare addresses.
    bool ours = magic == std::string("VIMUJNL2") || magic == std::string("VIMUJNLV");
    EXPECT_EQ(udb_journal_pending(userinfo_path), ours ? JOURNAL_PENDING : JOURNAL_NONE) << magic;
  }
}

}  // namespace
