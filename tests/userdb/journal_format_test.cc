// The journal's file: never cut shorter, so that rewriting it changes no
// metadata; bytes after the checksum are never read; a journal of the first
// format, as long as its file, is still finished at recovery.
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

std::string be32(uint32_t v) {
  std::string bytes;
  set_be32(bytes, 0, v);
  return bytes;
}

uint32_t fnv1a(const std::string& bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

TEST_F(JournalFormatTest, ALongerOldJournalIsOverwrittenNotCut) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  const std::string stale(4096, '\xAA');
  ASSERT_TRUE(write_file(journal(), stale, 0600));
  UniqueFile db = open_userinfo(before);
  UdbChange change;
  change.put_be32(32, 0x00000850);
  ASSERT_TRUE(change.stage(db.get()));
  db.reset();
  const std::string staged = read_file(journal());
  EXPECT_EQ(staged.size(), stale.size());
  EXPECT_EQ(staged.substr(0, 8), "VIMUJNL2");
  EXPECT_EQ(staged.back(), '\xAA') << "the stale tail stays";

  EXPECT_TRUE(udb_journal_pending(userinfo_path));
  EXPECT_EQ(udb_journal_recover(), MNG_OK);
  std::string after = before;
  after.replace(32, 4, be32(0x850));
  EXPECT_EQ(userinfo(), after);
  EXPECT_FALSE(udb_journal_pending(userinfo_path));
}

TEST_F(JournalFormatTest, AJournalOfTheFirstFormatIsFinished) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  ASSERT_TRUE(write_file(userinfo_path, before));
  // Its size, one range of 4 bytes over the free-list head, the checksum;
  // the checked span ends where the file does.
  const std::string body = be32(static_cast<uint32_t>(before.size())) + be32(1) + be32(32) +
                           be32(4) + be32(0x850) + before.substr(32, 4);
  struct Case {
    const char* magic;
    std::string expected;
  } cases[] = {
      {"VIMUJNL1", before.substr(0, 32) + be32(0x850) + before.substr(36)},
      {"VIMUJNLU", before},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(userinfo_path, c.magic == std::string("VIMUJNLU")
                                              ? before.substr(0, 32) + be32(0x850) + before.substr(36)
                                              : before));
    ASSERT_TRUE(write_file(journal(), c.magic + body + be32(fnv1a(body)), 0600));
    EXPECT_TRUE(udb_journal_pending(userinfo_path)) << c.magic;
    EXPECT_EQ(udb_journal_recover(), MNG_OK) << c.magic;
    EXPECT_EQ(userinfo(), c.expected) << c.magic;
  }
}

}  // namespace
