// The database check on hand-made files: a sound database passes, and each
// kind of damage gives exactly the faults it should.
#include "userdb/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/userdb/sample_db.h"
#include "userdb/header.h"
#include "userdb/journal.h"

namespace {

// Fixture with a fresh directory for the two database files. Tests build a Db in memory, damage
// it, and pass it to check(), which writes it out and returns the report of db_check.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // Writes the images and checks them. Without a path-info image nothing is written or removed, so
  // a file left by an earlier call in the same test would still be read; a caller that loops has
  // to remove it. The expectations are EXPECT_ because ASSERT_ cannot be used in a function that
  // returns a value.
  CheckReport check(const Db& db) {
    EXPECT_TRUE(write_file(userinfo(), db.userinfo, 0600));
    if (db.pathinfo) {
      EXPECT_TRUE(write_file(pathinfo(), *db.pathinfo, 0600));
    }
    CheckReport report;
    ResultCode verdict = db_check(userinfo().c_str(), pathinfo().c_str(), &report);
    // The result code must agree with the report on each call: any fault or unreadable entry means
    // MNG_ERR_FILE, while notes alone leave it MNG_OK.
    EXPECT_EQ(verdict, report.faults.empty() && report.unreadable.empty() ? MNG_OK : MNG_ERR_FILE);
    return report;
  }
  std::string userinfo() const { return dir_ + "/vimuuserinfo.dat"; }
  std::string pathinfo() const { return dir_ + "/vimuuserpathinfo.dat"; }

  std::string dir_;
};

// Puts one line after another for failure messages and searches. This overload takes the notes,
// which are plain strings; the next takes the faults, whose text is in their line field.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

std::string joined(const std::vector<DbFinding>& findings) {
  std::string all;
  for (const auto& finding : findings) all += finding.line + "\n";
  return all;
}

TEST_F(CheckTest, SoundDatabasePassesAndListsEveryUser) {
  CheckReport report = check(Db());
  EXPECT_TRUE(report.faults.empty()) << joined(report.faults);
  EXPECT_TRUE(report.notes.empty()) << joined(report.notes);
  std::vector<std::string> users = report.users;
  // The report lists users in bucket order, which depends on the hash, so they are sorted before
  // comparing. Sorting is by byte value, which puts "Root" before "hanako".
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{LONG_NAME, "Root", "hanako", "root", "taro"}));
  // The two records of the freed name, at 2528 and 2608; that name must not appear among the
  // users.
  EXPECT_EQ(report.free_records, 2u);
}

TEST_F(CheckTest, EmptyDatabaseAndMissingPathInfoAreSound) {
  Db db;
  // A file with a header and no records. With the path-info image reset, check() writes just this
  // one file.
  db.userinfo = UserInfoFileBuilder().build();
  db.pathinfo.reset();
  CheckReport report = check(db);
  EXPECT_TRUE(report.faults.empty()) << joined(report.faults);
  EXPECT_TRUE(report.users.empty());
}

// One way to damage a sound Db and the faults it must give. The number of faults has to match too,
// so a damage that also leaves records unreachable must list that as a further fault.
struct DamageCase {
  const char* what;
  std::function<void(Db&)> damage;
  std::vector<const char*> faults;  // in report order, each a part of its line
};

// The positions in the expected texts follow from the sample's layout. Records are 80 bytes and
// start at 2048: taro at 2048, root at 2128, Root at 2208, the three of LONG_NAME at 2288, 2368
// and 2448, the two freed ones at 2528 and 2608. The file ends at 2768. In the header, the
// free-list head is at 32 and the head of bucket n at 36 + 4 * n, so taro's bucket 465 has its
// head at 1896.
const DamageCase DAMAGE_CASES[] = {
    // Headers.
    {"signature", [](Db& d) { d.userinfo[27] = ' '; }, {"user-info file: wrong signature"}},
    {"older version", [](Db& d) { set_be32(d.userinfo, 28, 0x0001FFFF); }, {"older than 0x00020000"}},
    {"header cut", [](Db& d) { d.userinfo.resize(1000); }, {"header cut short at 1000 of 2048"}},
    {"path-info signature", [](Db& d) { (*d.pathinfo)[0] = 'X'; }, {"path-info file: wrong signature"}},
    {"path-info older", [](Db& d) { set_be32(*d.pathinfo, 28, 0x00010000); },
     {"path-info file: format version 0x00010000"}},
    // Positions.
    {"bucket head off boundary",
     [](Db& d) { set_be32(d.userinfo, bucket_offset("taro"), d.at("taro") + 1); },
     {"head of bucket 465: position 2049 is not on a record boundary", "record 2048 is reachable"}},
    {"bucket head into header", [](Db& d) { set_be32(d.userinfo, bucket_offset("taro"), 100); },
     {"position 100 points into the header", "record 2048 is reachable from nowhere"}},
    {"link beyond the end", [](Db& d) { point(d.userinfo, d.at("taro"), NEXT_USER, d.end() + 800); },
     {"next_user of record 2048: position 3568 points beyond the end of the file"}},
    // Bucket chains.
    {"user in the wrong bucket",
     [](Db& d) {
       // Moves taro from bucket 465 to bucket 0, whose head is at 36. The record stays reachable,
       // so the wrong bucket is the only fault.
       set_be32(d.userinfo, bucket_offset("taro"), 0);
       set_be32(d.userinfo, 36, d.at("taro"));
     },
     {"user \"taro\" at 2048 is in bucket 0 but hashes to bucket 465"}},
    {"duplicate name", [](Db& d) { d.name_byte(d.at("Root"), 0, 'r'); },
     {"user \"root\" at 2208 has the name of the user at 2128"}},
    {"bucket chain cycle", [](Db& d) { point(d.userinfo, d.at("Root"), NEXT_USER, d.at("root")); },
     {"bucket 216: cycle: next_user of record 2208 leads back to record 2128"}},
    {"bucket chains merge", [](Db& d) { point(d.userinfo, d.at("taro"), NEXT_USER, d.at("root")); },
     {"record 2128 is reached twice"}},
    // Record chains.
    {"first record with prev_chunk",
     [](Db& d) { point(d.userinfo, d.at("taro"), PREV_CHUNK, d.at("root")); },
     {"record 2048: first record of a user with prev_chunk 2128"}},
    {"prev disagrees with next", [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), PREV_CHUNK, 0); },
     {"prev_chunk 0 disagrees with next_chunk of record 2368"}},
    {"record chain cycle",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 1), NEXT_CHUNK, d.record(LONG_NAME, 1)); },
     {"cycle: next_chunk of record 2368 leads back to record 2368", "record 2448 is reachable"}},
    {"record chain back to its first record",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), NEXT_CHUNK, d.at(LONG_NAME)); },
     {"a short name part is not the last", "leads back to record 2288"}},
    {"record chain into another user",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), NEXT_CHUNK, d.at("root")); },
     {"a short name part is not the last", "record 2128 is reached twice"}},
    {"later record with next_user",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 1), NEXT_USER, d.at("taro")); },
     {"record 2368: a later record of a user with next_user 2048"}},
    {"dir_pos differs across a user",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), DIR_POS, 32); },
     {"record 2448: dir_pos 32 differs from 0"}},
    // Name parts.
    {"empty name part", [](Db& d) { d.name_byte(d.at("taro"), 0, '\0'); }, {"record 2048: empty name part"}},
    {"part not NUL-padded", [](Db& d) { d.name_byte(d.at("taro"), 10, 'x'); },
     {"record 2048: name part not NUL-padded after byte 4"}},
    {"short part before the last", [](Db& d) { d.name_byte(d.record(LONG_NAME, 1), 63, '\0'); },
     {"record 2368: a short name part is not the last"}},
    // Directory positions.
    {"dir_pos into the path-info header", [](Db& d) { point(d.userinfo, d.at("hanako"), DIR_POS, 8); },
     {"dir_pos 8: points into the path-info header"}},
    {"dir_pos beyond the path-info file",
     [](Db& d) { point(d.userinfo, d.at("hanako"), DIR_POS, 4000); },
     {"dir_pos 4000: points beyond the end of the path-info file"}},
    {"dir_pos into a string",
     [](Db& d) { point(d.userinfo, d.at("hanako"), DIR_POS, d.paths.position(HANAKO_DIR) + 1); },
     {"points into the middle of a string"}},
    {"directory without its NUL", [](Db& d) { d.pathinfo->pop_back(); }, {"no NUL within 4095 bytes"}},
    {"relative directory", [](Db& d) { (*d.pathinfo)[d.paths.position(HANAKO_DIR)] = 'h'; },
     {"not an absolute directory"}},
    {"dir_pos without a path-info file", [](Db& d) { d.pathinfo.reset(); },
     {"dir_pos 44: there is no readable path-info file"}},
    // Free list.
    {"free-list cycle",
     [](Db& d) { point(d.userinfo, d.record(FREED_NAME, 1), NEXT_CHUNK, d.record(FREED_NAME, 0)); },
     {"free list: cycle: next_chunk of free record 2608 leads back to record 2528"}},
    {"record both in use and free", [](Db& d) { set_be32(d.userinfo, 32, d.at("taro")); },
     {"record 2048 is both in use", "records 2528 to 2608 (2 records) are reachable from nowhere"}},
    {"free list off boundary", [](Db& d) { set_be32(d.userinfo, 32, 2050); },
     {"free-list head: position 2050 is not on a record boundary", "records 2528 to 2608"}},
    // Unreached records.
    {"leaked record", [](Db& d) { d.userinfo.append(80, '\0'); }, {"record 2768 is reachable from nowhere (leaked)"}},
    {"link to the partial record",
     [](Db& d) {
       // 30 bytes are less than a record, so the file now ends at 2798 with a partial record at
       // 2768. Since end() has moved, 30 is taken off again to link to its start.
       d.userinfo.append(30, '\0');
       point(d.userinfo, d.at("taro"), NEXT_USER, d.end() - 30);
     },
     {"position 2768 points at the partial record at the end of the file"}},
};

TEST_F(CheckTest, EachDamageGivesItsFaults) {
  for (const auto& c : DAMAGE_CASES) {
    SCOPED_TRACE(c.what);
    // A new Db for each case, so that damages do not add up.
    Db db;
    c.damage(db);
    CheckReport report = check(db);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(report.faults.size(), c.faults.size()) << joined(report.faults);
    for (size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_NE(report.faults[i].line.find(c.faults[i]), std::string::npos) << report.faults[i].line;
    }
    // The next case may have no path-info image, and check() would then leave this case's file in
    // place. The user-info file needs no such care, as it is written each time.
    remove_tree(pathinfo());
  }
}

TEST_F(CheckTest, PartialRecordNothingPointsToIsANoteOnly) {
  Db db;
  // The sample ends at 2768 on a record boundary, and nothing links there. Compare the last damage
  // case, where a link to such a tail makes it a fault.
  db.userinfo.append(30, 'x');
  CheckReport report = check(db);
  EXPECT_TRUE(report.faults.empty()) << joined(report.faults);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("partial record of 30 bytes at 2768"), std::string::npos);
}

TEST_F(CheckTest, NameLongerThanALookupCanHoldIsAFault) {
  Db db;
  UserInfoFileBuilder builder;
  // A record holds 64 bytes of the name, so this one takes 65 records. The chain itself is sound,
  // and the length must be the only fault.
  db.userinfo = builder.add(std::string(4100, 'n')).build();
  CheckReport report = check(db);
  ASSERT_EQ(report.faults.size(), 1u) << joined(report.faults);
  EXPECT_NE(report.faults[0].line.find("name of 4100 bytes"), std::string::npos);
}

TEST_F(CheckTest, EveryCutOfTheFileIsAFaultAndNothingWorse) {
  const Db whole;
  // Covers cuts inside the header, on record boundaries and inside records. Even the longest, 2767
  // bytes, must be a fault: the last record is then one byte short but still linked to.
  for (size_t length = 0; length < whole.userinfo.size(); ++length) {
    Db db;
    db.userinfo.resize(length);
    CheckReport report = check(db);
    ASSERT_FALSE(report.faults.empty()) << "cut at " << length;
  }
}

TEST_F(CheckTest, ALinkToAnyOffsetIsCaughtOrFollowed) {
  const Db base;
  // Starts at 1 because 0 means that there is no next user. The range ends two records past the
  // end of the file. Targets that are real records must fail as well, since each already has its
  // place: 2048 makes a cycle, 2128 is reached twice, and 2528 is on the free list.
  for (uint32_t target = 1; target < base.end() + 2 * 80; ++target) {
    Db db;
    point(db.userinfo, db.at("taro"), NEXT_USER, target);
    CheckReport report = check(db);
    ASSERT_FALSE(report.faults.empty()) << "next_user of taro -> " << target;
  }
}

TEST_F(CheckTest, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* fault;
  };
  // Each maker puts something other than a regular file at the path, or nothing at all. A plain
  // open of a fifo for reading waits for a writer, so a check that opened it that way would hang
  // here.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "missing"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link", [this](const std::string& p) {
         // The target of the link is a sound database, so the fault can come only from the link
         // itself.
         ASSERT_TRUE(write_file(dir_ + "/real", UserInfoFileBuilder().build()));
         ASSERT_EQ(symlink((dir_ + "/real").c_str(), p.c_str()), 0);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the last case left, since mkfifo and symlink fail on a name that exists. In the
    // first round there is nothing to remove.
    unlink(userinfo().c_str());
    c.make(userinfo());
    CheckReport report;
    // Called directly because check() would first write a regular file to this path.
    db_check(userinfo().c_str(), pathinfo().c_str(), &report);
    ASSERT_EQ(report.faults.size(), 1u) << joined(report.faults);
    EXPECT_NE(report.faults[0].line.find(c.fault), std::string::npos) << report.faults[0].line;
  }
}

}  // namespace

namespace {

// A change half written beside its pending journal, as a crash or a
// serving daemon leaves it, is judged as the journal finishes it: never as
// damage that is only in flight.
TEST_F(CheckTest, AHalfWrittenChangeIsJudgedAsItsJournalFinishesIt) {
  // Both images have taro at 2048; the second adds jiro at 2128 and the head of jiro's bucket.
  // These two places are what the change below has to carry.
  const std::string before = UserInfoFileBuilder().add("taro").build();
  const std::string after = UserInfoFileBuilder().add("taro").add("jiro").build();
  ASSERT_TRUE(write_file(userinfo(), before, 0600));
  char saved[PATH_BUFFER_SIZE];
  memcpy(saved, userinfo_path, sizeof saved);
  // The journal's path is made from this global, so it must name the test's database while the
  // change is staged. db_check gets its paths as arguments, so the global can go back before the
  // check.
  snprintf(userinfo_path, sizeof userinfo_path, "%s", userinfo().c_str());
  {
    // The inner block closes this stream before the database is written again below.
    UniqueFile db(fopen(userinfo().c_str(), "rb+"));
    ASSERT_NE(db, nullptr);
    UdbChange add;
    add.put(2128, after.data() + 2128, 80);  // jiro's record
    const uint32_t head = 36 + 4 * bucket_of("jiro");
    add.put(head, after.data() + head, 4);
    // Staged but not carried through, so the journal stays pending beside the database.
    ASSERT_TRUE(add.stage(db.get()));
  }
  memcpy(userinfo_path, saved, sizeof saved);
  // The record is written, the bucket head not yet: read alone, jiro's
  // record would be reached from nowhere.
  ASSERT_TRUE(write_file(userinfo(), before + after.substr(2128), 0600));
  // On disk, the head of jiro's bucket is still 0; its new value is only in the journal. Finding
  // jiro among the users therefore proves that the journal was taken into account.
  CheckReport report;
  EXPECT_EQ(db_check(userinfo().c_str(), pathinfo().c_str(), &report), MNG_OK) << joined(report.faults);
  EXPECT_EQ(report.users, (std::vector<std::string>{"jiro", "taro"}));  // in bucket order
  EXPECT_NE(joined(report.notes).find("the next start of the daemon finishes it"), std::string::npos);
}

}  // namespace
