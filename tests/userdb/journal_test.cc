// Journaled changes of the user-info file: a change happens whole or not at
// all, also when a crash interrupts it.
#include <unistd.h>

#include <string>

#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/journal.h"

namespace {

class JournalTest : public UserDbFilesTest {
 protected:
  std::string journal() const { return std::string(userinfo_path) + JOURNAL_SUFFIX; }

  // A change over the end of a 2128-byte file: one field in place, one
  // record appended.
  UdbChange sample_change() {
    UdbChange change;
    change.put_be32(32, 0x00000850);
    change.put(2128, std::string(80, 'r').data(), 80);
    return change;
  }

  std::string expected(const std::string& before) {
    std::string after = before + std::string(80, 'r');
    after.replace(32, 4, std::string("\x00\x00\x08\x50", 4));
    return after;
  }
};

TEST_F(JournalTest, CommitWritesEveryRangeAndMarksTheJournalDone) {
  std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before);
  EXPECT_EQ(sample_change().commit(db.get()), MNG_OK);
  db.reset();
  EXPECT_EQ(userinfo(), expected(before));
  EXPECT_EQ(udb_journal_recover(), MNG_OK);
  EXPECT_EQ(userinfo(), expected(before)) << "a done journal is not replayed";
}

TEST_F(JournalTest, PendingJournalIsFinishedAtRecovery) {
  std::string before = UserInfoFileBuilder().add("taro").build();
  // A crash after the journal was synced, before or during the writes.
  for (size_t written : {size_t{0}, size_t{4}}) {
    UniqueFile db = open_userinfo(before);
    ASSERT_TRUE(sample_change().stage(db.get()));
    db.reset();
    if (written) {
      std::string partial = before;
      partial.replace(32, 4, std::string("\x00\x00\x08\x50", 4));
      ASSERT_TRUE(write_file(userinfo_path, partial));
    }
    EXPECT_EQ(udb_journal_recover(), MNG_OK);
    EXPECT_EQ(userinfo(), expected(before)) << written;
    EXPECT_EQ(udb_journal_recover(), MNG_OK);
    EXPECT_EQ(userinfo(), expected(before)) << written;
  }
}

TEST_F(JournalTest, JournalCutShortIsIgnored) {
  std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before);
  ASSERT_TRUE(sample_change().stage(db.get()));
  db.reset();
  std::string staged = read_file(journal());
  for (size_t cut : {size_t{0}, size_t{7}, staged.size() / 2, staged.size() - 1}) {
    ASSERT_TRUE(write_file(journal(), staged.substr(0, cut)));
    EXPECT_EQ(udb_journal_recover(), MNG_OK) << cut;
    EXPECT_EQ(userinfo(), before) << cut;
  }
  ASSERT_TRUE(write_file(journal(), staged));
  std::string flipped = staged;
  flipped[20] ^= 1;
  ASSERT_TRUE(write_file(journal(), flipped));
  EXPECT_EQ(udb_journal_recover(), MNG_OK);
  EXPECT_EQ(userinfo(), before);
}

TEST_F(JournalTest, UnwritableFileIsLeftAsItWas) {
  std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before, "rb");  // every write fails
  EXPECT_EQ(sample_change().commit(db.get()), MNG_ERR_WRITE);
  db.reset();
  EXPECT_EQ(userinfo(), before);
  EXPECT_EQ(udb_journal_recover(), MNG_OK);
  EXPECT_EQ(userinfo(), before);
}

}  // namespace
