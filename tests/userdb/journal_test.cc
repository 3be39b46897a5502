// Journaled changes of the user-info file: a change happens whole or not at
// all, also when a crash interrupts it.
#include <unistd.h>

#include <string>

#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/check.h"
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

TEST_F(JournalTest, CommitWritesEveryRangeOrLeavesTheFileAsItWas) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  const struct {
    const char* mode;  // of the stream: through "rb" every write fails
    ResultCode result;
    bool written;
  } cases[] = {{"rb+", MNG_OK, true}, {"rb", MNG_ERR_WRITE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string after = c.written ? expected(before) : before;
    UniqueFile db = open_userinfo(before, c.mode);
    EXPECT_EQ(sample_change().commit(db.get()), c.result);
    db.reset();
    EXPECT_EQ(userinfo(), after);
    EXPECT_EQ(udb_journal_recover(), MNG_OK);
    EXPECT_EQ(userinfo(), after) << "recovery keeps what the commit reported";
  }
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
}

// A journal of the right length and layout whose bytes were changed, as a
// torn or stray write leaves it: only its checksum tells, and it is not
// finished.
TEST_F(JournalTest, JournalWithChangedBytesIsIgnored) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before);
  ASSERT_TRUE(sample_change().stage(db.get()));
  db.reset();
  const std::string staged = read_file(journal());
  // Magic, length, old size, count; then per range offset, length, new and
  // old bytes.
  constexpr size_t FIRST_NEW = 8 + 4 + 4 + 4 + 4 + 4;
  constexpr size_t SECOND_LENGTH = FIRST_NEW + 4 + 4 + 4;
  constexpr size_t SECOND_NEW = SECOND_LENGTH + 4;
  ASSERT_EQ(staged.size(), SECOND_NEW + 80 + 80 + 4);
  const struct {
    const char* what;
    size_t offset;
    size_t length;  // bytes zeroed; 0: one bit flipped at offset
  } cases[] = {
      {"a bit of the first range's new bytes flipped", FIRST_NEW + 3, 0},
      {"a bit of the appended record's new bytes flipped", SECOND_NEW + 17, 0},
      {"the appended record's new bytes zeroed", SECOND_NEW, 80},
      {"a bit of the old bytes flipped", SECOND_NEW + 80 + 5, 0},
      {"a bit of a length flipped", SECOND_LENGTH + 3, 0},
      {"a bit of the journal's length flipped", 8 + 3, 0},
      {"a bit of the checksum flipped", staged.size() - 1, 0},
  };
  for (const auto& c : cases) {
    std::string changed = staged;
    if (c.length == 0) {
      changed[c.offset] ^= 1;
    } else {
      changed.replace(c.offset, c.length, std::string(c.length, '\0'));
    }
    ASSERT_NE(changed, staged) << c.what;
    ASSERT_TRUE(write_file(journal(), changed));
    EXPECT_EQ(udb_journal_recover(), MNG_OK) << c.what;
    EXPECT_EQ(userinfo(), before) << c.what;
  }
}

// A pending journal is finished only into the file it was written for:
// put back an older copy, or a longer one, and recovery writes nothing,
// says why and keeps the journal for the administrator.
TEST_F(JournalTest, AJournalIsFinishedOnlyIntoTheFileItWasWrittenFor) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  UniqueFile db = open_userinfo(before);
  ASSERT_TRUE(sample_change().stage(db.get()));
  db.reset();
  const std::string redo = read_file(journal());
  const std::string undo = "VIMUJNLV" + redo.substr(8);  // the magic is outside the checksum
  std::string other_free_head = before;
  other_free_head.replace(32, 4, std::string("\x00\x00\x09\x00", 4));
  const std::string longer = UserInfoFileBuilder().add("taro").add("hanako").add("jiro").build();
  const struct {
    const char* what;
    const std::string& journal;
    std::string file;
    const char* why;
  } cases[] = {
      {"redo into a copy with another free list", redo, other_free_head,
       "the bytes at offset 34 are neither those before the change nor those after it"},
      {"redo into a longer copy", redo, longer,
       "the file has 2288 bytes, where the change was made on a file of 2128 bytes that it makes 2208 bytes long"},
      {"undo into a longer copy", undo, longer, "the file has 2288 bytes"},
      {"redo into a shorter copy", redo, UserInfoFileBuilder().build(), "the file has 2048 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(journal(), c.journal));
    ASSERT_TRUE(write_file(userinfo_path, c.file));
    std::string why;
    EXPECT_FALSE(udb_journal_fits(userinfo_path, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(udb_journal_recover(&why), MNG_ERR_FILE);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(userinfo(), c.file);
    EXPECT_EQ(read_file(journal()), c.journal);
    EXPECT_EQ(udb_journal_pending(userinfo_path), JOURNAL_PENDING);
  }
  // Into its own file, in any state a crash leaves, it fits.
  for (const std::string& file : {before, expected(before)}) {
    ASSERT_TRUE(write_file(journal(), redo));
    ASSERT_TRUE(write_file(userinfo_path, file));
    std::string why;
    EXPECT_TRUE(udb_journal_fits(userinfo_path, &why)) << why;
    EXPECT_EQ(udb_journal_recover(&why), MNG_OK) << why;
    EXPECT_EQ(userinfo(), expected(before));
  }
}

// A journal whose checksum holds but whose body is not what its header
// claims (ranges it counts and does not hold, bytes left over) was never
// written so by the daemon: it is refused and kept, and check names it.
TEST_F(JournalTest, AJournalThatDoesNotHoldWhatItClaimsIsRefusedAndReported) {
  const std::string before = UserInfoFileBuilder().add("taro").build();
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Magic, length, body, then the FNV-1a checksum of length and body.
  auto journal_of = [&](const std::string& body) {
    std::string checked = be32(static_cast<uint32_t>(body.size())) + body;
    uint32_t sum = 2166136261u;
    for (unsigned char byte : checked) sum = (sum ^ byte) * 16777619u;
    return "VIMUJNL2" + checked + be32(sum);
  };
  const std::string range = be32(32) + be32(4) + be32(0x850) + be32(0);
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"4096 ranges counted, none held", be32(2128) + be32(4096)},
      {"one range counted, two held", be32(2128) + be32(1) + range + range},
      {"a range longer than the journal", be32(2128) + be32(1) + be32(32) + be32(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = journal_of(c.body);
    ASSERT_TRUE(write_file(journal(), bytes));
    ASSERT_TRUE(write_file(userinfo_path, before));
    EXPECT_EQ(udb_journal_pending(userinfo_path), JOURNAL_UNREADABLE);
    std::string why;
    EXPECT_FALSE(udb_journal_fits(userinfo_path, &why));
    EXPECT_NE(why.find("does not hold what its header claims"), std::string::npos) << why;
    EXPECT_EQ(udb_journal_recover(), MNG_ERR_FILE);
    EXPECT_EQ(userinfo(), before);
    EXPECT_EQ(read_file(journal()), bytes) << "kept for the administrator";
    CheckReport report;
    EXPECT_EQ(db_check(userinfo_path, pathinfo_path, &report), MNG_ERR_FILE);
    ASSERT_FALSE(report.faults.empty());
    EXPECT_NE(report.faults.front().line.find("does not hold what its header claims"), std::string::npos)
        << report.faults.front().line;
  }
}

}  // namespace
