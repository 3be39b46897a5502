// Repair and restore on hand-made files: for each kind of damage the check
// detects, the users that must survive do, the new file is sound, the
// damaged one is kept byte for byte; and a dump restores users with their
// stored directories.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/userdb/sample_db.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/dump.h"
#include "userdb/check.h"

namespace {

// Builds small database images in memory, spoils them, writes them to a temporary directory and
// runs repair_database or restore_database on them. The result is judged three ways: by the status
// and captured text, by a fresh db_check, and by comparing file bytes with the image that was
// written. The Db object therefore serves as the record of what was on disk before the run.
// Repairs leave extra files beside the database, so loops that reuse the directory clear them
// before the next round.
const std::vector<std::string> EVERYONE = {"Root", LONG_NAME, "hanako", "root", "taro"};

// GoogleTest makes a new fixture object for each test, so tests share no directory; the rounds of
// a loop inside one test do.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    // The values are matched to the members of DbFiles by position. The users path ends in a slash
    // because names are appended to it directly.
    files_ = {dir_ + "/vimuuserinfo.dat", dir_ + "/vimuuserpathinfo.dat", dir_, dir_ + "/users/"};
    // A user that nothing reaches is kept when its directory is there.
    for (const std::string& name : EVERYONE) {
      // hanako has a stored directory elsewhere, so no default one is made for her.
      if (name != "hanako") {
        ASSERT_TRUE(make_dirs(files_.users + name));
      }
    }
  }
  void TearDown() override { remove_tree(dir_); }

  // Replaces both database files and leaves everything else in the directory. It returns void
  // because ASSERT_TRUE needs that; a failed assertion leaves this helper, not the calling test.
  // pathinfo must be set.
  void write(const Db& db) {
    ASSERT_TRUE(write_file(files_.userinfo, db.userinfo, 0600));
    ASSERT_TRUE(write_file(files_.pathinfo, *db.pathinfo, 0600));
  }
  // Gives standard output first and standard error after it, so the order between the two streams
  // is lost. Captures do not nest: a caller must not have one open.
  int repair(bool dry_run, std::string* output) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string change;
    int status = repair_database(files_, dry_run, &change);
    *output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return status;
  }
  // Leaves out the users directory, the last argument of db_check; the tests of stray and shared
  // directories call db_check with it themselves.
  CheckReport check() {
    CheckReport report;
    db_check(files_.userinfo.c_str(), files_.pathinfo.c_str(), &report);
    return report;
  }
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
  // The files in the directory besides the two of the database.
  std::vector<std::string> others() {
    std::vector<std::string> names;
    // The names come as one string parted by spaces. The added space lets the last name end like
    // the others: "a b " gives a, then b.
    std::string all = list_dir(dir_) + " ";
    for (size_t at = 0, space; (space = all.find(' ', at)) != std::string::npos; at = space + 1) {
      std::string name = all.substr(at, space - at);
      // "home" is left out because tests put user directories and dumps there, which are no
      // product of a repair.
      if (!name.empty() && name != "vimuuserinfo.dat" && name != "vimuuserpathinfo.dat" && name != "users" &&
          name != "home") {
        names.push_back(name);
      }
    }
    return names;
  }

  std::string dir_;
  DbFiles files_;
};

// One kind of damage and what repair must make of it. The survivors may be listed in any order, as
// both sides are sorted before they are compared. A lost count above zero also means status 1 and
// a second file left behind.
struct Case {
  const char* what;
  std::function<void(Db&)> damage;
  std::vector<std::string> survivors;
  size_t lost;  // entries put in lost-and-found
};

// The lost count is of entries, not of missing users: a link beyond the end keeps all five users
// and still gives one entry, and a record both in use and free loses taro but gives two. EVERYONE
// must be defined above this table, which copies it during initialization.
const Case CASES[] = {
    {"wrong signature", [](Db& d) { d.userinfo[27] = ' '; }, EVERYONE, 0},
    {"bucket chain cycle", [](Db& d) { point(d.userinfo, d.at("Root"), NEXT_USER, d.at("root")); }, EVERYONE, 0},
    {"link beyond the end",
     [](Db& d) { point(d.userinfo, d.at("taro"), NEXT_USER, d.end() + 800); },
     EVERYONE, 1},
    {"bucket head off a record boundary",
     [](Db& d) { set_be32(d.userinfo, bucket_offset("taro"), d.at("taro") + 1); }, EVERYONE, 0},
    {"bucket chains merge", [](Db& d) { point(d.userinfo, d.at("taro"), NEXT_USER, d.at("root")); }, EVERYONE, 0},
    {"user in the wrong bucket",
     [](Db& d) {
       // The right bucket is emptied first; otherwise the record would be reached from two
       // buckets, which is another kind of damage. Offset 36 is the first bucket head.
       set_be32(d.userinfo, bucket_offset("taro"), 0);
       set_be32(d.userinfo, 36, d.at("taro"));
     },
     EVERYONE, 0},
    {"duplicate name", [](Db& d) { d.name_byte(d.at("Root"), 0, 'r'); },
     {LONG_NAME, "hanako", "root", "taro"}, 1},
    {"record chain cycle",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 1), NEXT_CHUNK, d.record(LONG_NAME, 1)); },
     {"Root", "hanako", "root", "taro"}, 2},
    {"record chain into another user",
     [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), NEXT_CHUNK, d.at("root")); },
     {"Root", "hanako", "root", "taro"}, 1},
    {"record cut by the end of the file",
     [](Db& d) { d.userinfo.resize(d.record(LONG_NAME, 2) + 40); }, {"Root", "root", "taro"}, 2},
    {"empty first name part", [](Db& d) { d.name_byte(d.at("taro"), 0, '\0'); },
     {"Root", LONG_NAME, "hanako", "root"}, 1},
    {"prev_chunk disagrees", [](Db& d) { point(d.userinfo, d.record(LONG_NAME, 2), PREV_CHUNK, 0); },
     {"Root", "hanako", "root", "taro"}, 1},
    {"free-list cycle",
     [](Db& d) { point(d.userinfo, d.record(FREED_NAME, 1), NEXT_CHUNK, d.record(FREED_NAME, 0)); }, EVERYONE, 0},
    {"record both in use and free", [](Db& d) { set_be32(d.userinfo, 32, d.at("taro")); },
     {"Root", LONG_NAME, "hanako", "root"}, 2},
    {"leaked records", [](Db& d) { d.userinfo.append(160, '\0'); }, EVERYONE, 0},
    {"stored directory damaged", [](Db& d) { point(d.userinfo, d.at("hanako"), DIR_POS, 4000); },
     {"Root", LONG_NAME, "root", "taro"}, 1},
};

// Runs a dry repair and then a real one on the same damaged image, so the first also proves that
// the second starts from untouched files.
TEST_F(RepairTest, EachDamageKeepsTheUsersThatCanBeReachedAndLeavesASoundFile) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    Db db;
    c.damage(db);
    write(db);
    // A case whose damage had no effect would otherwise pass most of the checks below without
    // testing anything.
    ASSERT_FALSE(check().faults.empty()) << "the fixture must be damaged";

    std::string output;
    // The dry run returns 0 even for the cases where the real run returns 1 because entries are
    // lost.
    ASSERT_EQ(repair(true, &output), 0) << output;
    EXPECT_EQ(read_file(files_.userinfo), db.userinfo) << "a dry run changes nothing";
    EXPECT_TRUE(others().empty());

    // What cannot be kept goes to lost-and-found, named, and makes the
    // repair fail.
    ASSERT_EQ(repair(false, &output), c.lost > 0 ? 1 : 0) << output;
    CheckReport report = check();
    EXPECT_TRUE(report.faults.empty()) << report.faults.front().line;
    EXPECT_EQ(sorted(report.users), sorted(c.survivors)) << output;
    // The sample starts with the freed records of a deleted user; the rebuilt file must carry none
    // over.
    EXPECT_EQ(report.free_records, 0u);
    size_t lost = 0;
    // Moving one byte past the start of a hit is enough to count each message once.
    for (size_t at = 0; (at = output.find("put in lost-and-found ", at)) != std::string::npos; ++at) ++lost;
    EXPECT_EQ(lost, c.lost) << output;
    // The damaged file stays beside the new one, with the lost-and-found
    // dump when there is one, and nothing else does.
    std::vector<std::string> left = sorted(others());
    // The names differ first after "vimuuserinfo.dat.", and "before" sorts ahead of "lost", so
    // index 0 is the kept file and index 1 the lost-and-found dump.
    ASSERT_EQ(left.size(), c.lost > 0 ? 2u : 1u) << list_dir(dir_);
    // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the
    // varying end of the name open.
    EXPECT_EQ(left[0].rfind("vimuuserinfo.dat.before-repair-", 0), 0u) << left[0];
    EXPECT_EQ(read_file(dir_ + "/" + left[0]), db.userinfo);
    if (c.lost > 0) {
      EXPECT_EQ(left[1].rfind("vimuuserinfo.dat.lost-and-found-", 0), 0u) << left[1];
      std::vector<DumpUser> users;
      std::string why;
      // The lost-and-found file must be a whole dump by the same parser that reads ordinary dumps.
      EXPECT_TRUE(parse_dump(read_file(dir_ + "/" + left[1]), &users, &why)) << why;
      remove_tree(dir_ + "/" + left[1]);
    }
    EXPECT_EQ(read_file(files_.pathinfo), *db.pathinfo) << "the path-info file is not touched";
    // The next case expects no other files after its dry run, so both leftovers have to go.
    remove_tree(dir_ + "/" + left[0]);
  }
}

TEST_F(RepairTest, StoredDirectoriesSurviveAndADamagedOneNeverGivesWayToTheDefault) {
  Db db;
  // The damage of the "bucket chain cycle" case: it costs no user, but it forces a rebuild in
  // which hanako's directory must be carried over.
  point(db.userinfo, db.at("Root"), NEXT_USER, db.at("root"));
  write(db);
  std::string output;
  ASSERT_EQ(repair(false, &output), 0) << output;
  for (const CheckedUser& user : check().reached) {
    // An empty directory in the report means that none is stored and the user has the default one.
    EXPECT_EQ(user.directory, user.name == "hanako" ? HANAKO_DIR : "") << user.name;
  }

  Db damaged;
  // Position 4000 lies beyond the end of the path-info file, so the directory cannot be read
  // although the user's record can.
  point(damaged.userinfo, damaged.at("hanako"), DIR_POS, 4000);
  write(damaged);
  // The default directory may be another user's: the user waits in
  // lost-and-found for the administrator.
  ASSERT_EQ(repair(false, &output), 1) << output;
  EXPECT_NE(output.find("put in lost-and-found the user 'hanako' at " + std::to_string(damaged.at("hanako")) +
                        ": its stored directory at 4000 points beyond the end of the path-info file"),
            std::string::npos)
      << output;
  for (const CheckedUser& user : check().reached) EXPECT_NE(user.name, "hanako");
}

TEST_F(RepairTest, WhatCannotBeSalvagedIsRefusedAndLeftAlone) {
  struct Refusal {
    const char* what;
    std::function<void(Db&)> damage;
    const char* why;
  };
  // The header is 2048 bytes long, so a cut at 1000 takes away all records. The older version
  // leaves the records in place and is refused for its version word alone.
  const Refusal refusals[] = {
      {"header cut", [](Db& d) { d.userinfo.resize(1000); }, "no user can be reached"},
      {"older version", [](Db& d) { set_be32(d.userinfo, 28, 0x00010000); }, "has the older format version 0x00010000"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    Db db;
    r.damage(db);
    write(db);
    std::string output;
    EXPECT_EQ(repair(false, &output), 1);
    EXPECT_NE(output.find(r.why), std::string::npos) << output;
    EXPECT_EQ(read_file(files_.userinfo), db.userinfo);
    // A refusal must come before the damaged file is set aside, so not even a copy of it may
    // appear.
    EXPECT_TRUE(others().empty());
  }
  Db sound;
  write(sound);
  std::string output;
  EXPECT_EQ(repair(false, &output), 0);
  // The comparison is of the whole output, so a warning on either stream would fail it too.
  EXPECT_EQ(output, "the user database is sound: nothing to repair\n");
}

TEST_F(RepairTest, RestoreFindsOrAddsStoredDirectoriesInThePathInfoFile) {
  // With the default directories gone, the restore has something to warn about at the end of this
  // test.
  remove_tree(files_.users);
  Db db;
  write(db);
  const std::string dump = dir_ + "/users.dump";
  testing::internal::CaptureStdout();
  ASSERT_EQ(dump_database(files_, dump.c_str()), 0);
  testing::internal::GetCapturedStdout();
  std::string text = read_file(dump);
  ASSERT_NE(text.find("\nhanako\t/home/hanako/\n"), std::string::npos) << text;
  // One more user with a directory the path-info file does not hold yet.
  text.insert(text.find("# end"), "jiro\t/srv/jiro/\n");
  // parse_dump refuses an end line whose count is wrong, so the added user must be counted. The 14
  // characters replaced stop before the line feed.
  text.replace(text.find("# end: 5 users"), 14, "# end: 6 users");
  ASSERT_TRUE(write_file(dump, text));
  // The new user-info file must come from the dump alone, as nothing can be read from this one.
  // The path-info file stays intact.
  ASSERT_TRUE(write_file(files_.userinfo, "damaged beyond repair", 0600));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string change;
  int status = restore_database(files_, dump, &change);
  std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(change.find("restored " + files_.userinfo + " from " + dump + ": 6 users"), std::string::npos) << change;
  CheckReport report = check();
  EXPECT_TRUE(report.faults.empty()) << report.faults.front().line;
  std::vector<std::string> expected = EVERYONE;
  expected.push_back("jiro");
  EXPECT_EQ(sorted(report.users), sorted(expected));
  for (const CheckedUser& user : report.reached) {
    if (user.name == "hanako") {
      // The position must be that of the entry already in the path-info file; a second copy would
      // have a higher one.
      EXPECT_EQ(user.dir_pos, db.paths.position(HANAKO_DIR)) << "found, not added again";
    }
    if (user.name == "jiro") {
      EXPECT_EQ(user.directory, "/srv/jiro/");
    }
  }
  // Entries end in a NUL, which has to be added by hand because the literal's own is not copied.
  // jiro's entry is the one addition.
  EXPECT_EQ(read_file(files_.pathinfo), *db.pathinfo + std::string("/srv/jiro/") + '\0');
  // Of the six users, hanako and jiro have stored directories; the other four depend on the
  // default ones removed above.
  EXPECT_NE(output.find("warning: 4 restored users have no directory"), std::string::npos) << output;
}

// Every single word of the header of a populated file, damaged in turn
// with a value that points nowhere; every word that holds something, and
// the first and last bucket heads, also with none and with a record of a
// user: every user survives the repair with its directory, and where the
// free list is damaged the deleted user, whose directory is gone, is
// named and not brought back.
TEST_F(RepairTest, EveryDamagedHeaderWordLosesNoUser) {
  const std::string hanako_dir = dir_ + "/home/hanako/";
  // A damaged bucket head can leave hanako unreached, and such a user is kept when the directory
  // is there. So it must really exist, inside the temporary directory.
  ASSERT_TRUE(make_dirs(hanako_dir));
  const Db sound(hanako_dir);
  const uint32_t values[] = {0xFFFFFFFF, 0, sound.at("root")};
  // The header is 512 words of four bytes; the records start at 2048.
  for (uint32_t word = 0; word < 2048 / 4; ++word) {
    for (uint32_t value : values) {
      Db db(hanako_dir);
      uint32_t offset = 4 * word;
      const bool edge_bucket = offset == 36 || offset == 2044;
      // A word that already holds the value would not be damaged. An empty bucket in the middle
      // gets 0xFFFFFFFF alone, to save rounds; an empty first or last bucket also gets the
      // position of root.
      if (be32_at(db.userinfo, offset) == value ||
          (value != 0xFFFFFFFF && be32_at(db.userinfo, offset) == 0 && !edge_bucket)) {
        continue;
      }
      SCOPED_TRACE("header word at " + std::to_string(offset) + " = " + std::to_string(value));
      set_be32(db.userinfo, offset, value);
      write(db);
      std::string output;
      int status = repair(false, &output);
      std::vector<std::string> left = others();
      // Done before the checks because the version case below leaves the round early, and files
      // kept from it would pile up.
      for (const std::string& name : left) remove_tree(dir_ + "/" + name);
      // Offset 28 is the format version. Zero and the position of root are both below 0x00020000
      // and count as older; 0xFFFFFFFF does not and takes the ordinary path.
      if (offset == 28 && value < 0x00020000) {
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("older format version"), std::string::npos) << output;
        EXPECT_EQ(read_file(files_.userinfo), db.userinfo);
        continue;
      }
      // Cut off from the free list, the deleted user has no directory;
      // a user the free list also reaches may be deleted too.
      const bool free_head = offset == 32;
      EXPECT_EQ(status, free_head ? 1 : 0) << output;
      // Compares two truth values, so the message must appear when the free-list head is damaged
      // and must be absent for any other word. Records are 80 bytes, hence 2528 and 2608.
      EXPECT_EQ(output.find("put in lost-and-found the user '" + FREED_NAME +
                            "' in the records 2528 2608: nothing reaches it and its directory") != std::string::npos,
                free_head)
          << output;
      std::vector<std::string> users = EVERYONE;
      // With the free list starting at root's record, that record is both in use and free, so root
      // is not kept.
      if (free_head && value == sound.at("root")) users.erase(std::find(users.begin(), users.end(), "root"));
      CheckReport report = check();
      ASSERT_TRUE(report.faults.empty()) << report.faults.front().line << "\n" << output;
      ASSERT_EQ(sorted(report.users), sorted(users)) << output;
      for (const CheckedUser& user : report.reached) {
        EXPECT_EQ(user.directory, user.name == "hanako" ? hanako_dir : "") << user.name;
      }
    }
  }
}

// One user of the kind end to end; salvage_test.cc has the rest.
TEST_F(RepairTest, UsersThatNothingReachesAreLinkedAgain) {
  // Four bytes of 0xFF over two bucket heads, off their boundary.
  Db db;
  // Starting one byte early, the four bytes cover the last byte of the head before and the first
  // three of taro's.
  db.userinfo.replace(bucket_offset("taro") - 1, 4, 4, '\xFF');
  write(db);
  std::string output;
  ASSERT_EQ(repair(false, &output), 0) << output;
  EXPECT_NE(output.find("kept 'taro', found at 2048 where nothing reached it"), std::string::npos) << output;
  EXPECT_EQ(sorted(check().users), sorted(EVERYONE));
}

// Before it changes anything restore says what it does to the users
// registered now; a dry run says only that.
TEST_F(RepairTest, RestoreSaysWhichUsersOfTheCurrentRegisterItKeepsDropsAndAdds) {
  Db db;
  write(db);
  // Works like the fixture's repair(), but writes the given dump first. The caller's text must
  // carry a correct end line.
  auto restore = [&](const std::string& text, bool dry_run, std::string* output) {
    const std::string dump = dir_ + "/home/users.dump";  // not among others()
    EXPECT_TRUE(make_dirs(dir_ + "/home") && write_file(dump, text));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string change;
    int status = restore_database(files_, dump, &change, dry_run);
    *output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return status;
  };
  const std::string dump = "# vimumngctl dump, format 1\ntaro\nhanako\t/srv/hanako/\njiro\n# end: 3 users\n";
  std::string output;
  ASSERT_EQ(restore(dump, true, &output), 0) << output;
  // taro and hanako are in both lists, and hanako's directory differs; the three others are
  // missing from the dump, and jiro is new.
  EXPECT_EQ(output, "the current register has 5 users: 2 in the dump (1 with another directory: 'hanako'), 3 not, "
                    "which would be dropped: '" + LONG_NAME + "', 'Root', 'root'; 1 new\n"
                    "dry run: " + dir_ + "/home/users.dump would restore 3 users; nothing was changed\n");
  EXPECT_EQ(read_file(files_.userinfo), db.userinfo);
  EXPECT_EQ(read_file(files_.pathinfo), *db.pathinfo);
  EXPECT_TRUE(others().empty());

  ASSERT_EQ(restore(dump, false, &output), 0) << output;
  // Equal positions mean that the long text begins at the first "3 not". It runs on into
  // "restored", which shows that the notice comes before the result.
  EXPECT_EQ(output.find("3 not, which are dropped: '" + LONG_NAME + "', 'Root', 'root'; 1 new\nrestored 3 users"),
            output.find("3 not")) << output;
  // Needed because the comparison above would also hold if neither text were found.
  EXPECT_NE(output.find("3 not"), std::string::npos) << output;
  for (const std::string& name : others()) remove_tree(dir_ + "/" + name);

  // Many are counted, not named.
  std::string many = "# vimumngctl dump, format 1\n";
  // Makes u0 to u10, a register of eleven in which taro is not present, so the next dump shares no
  // user with it.
  for (int i = 0; i < 11; ++i) many += "u" + std::to_string(i) + "\n";
  ASSERT_EQ(restore(many + "# end: 11 users\n", false, &output), 0) << output;
  ASSERT_EQ(restore("# vimumngctl dump, format 1\ntaro\n# end: 1 user\n", true, &output), 0) << output;
  // The dry-run line follows, so the text is compared up to the first line feed.
  EXPECT_EQ(output.substr(0, output.find('\n')), "the current register has 11 users: 0 in the dump, 11 not, which "
                                                   "would be dropped; 1 new");
}

TEST_F(RepairTest, StrayDirectoriesAreListedAndRemovedOnlyWhenAsked) {
  Db db;
  write(db);
  for (const char* dir : {"ghost", "ghost2"}) ASSERT_TRUE(make_dirs(files_.users + dir));
  // A file inside makes the later removal deal with a directory that is not empty.
  ASSERT_TRUE(write_file(files_.users + "ghost/user.dic", "words"));
  // A plain file among the user directories must be neither reported as stray nor removed.
  ASSERT_TRUE(write_file(files_.users + "not-a-dir", ""));
  CheckReport report;
  db_check(files_.userinfo.c_str(), files_.pathinfo.c_str(), &report, files_.users);
  EXPECT_TRUE(report.faults.empty());
  EXPECT_EQ(report.stray_dirs, (std::vector<std::string>{files_.users + "ghost/", files_.users + "ghost2/"}));
  // check names them and stays sound.
  testing::internal::CaptureStdout();
  // Stray directories are named but are no fault, so the status stays 0.
  EXPECT_EQ(cmd_check(files_.userinfo.c_str(), files_.pathinfo.c_str(), false, files_.users.c_str()), 0);
  std::string checked = testing::internal::GetCapturedStdout();
  EXPECT_NE(checked.find("stray: directory " + files_.users + "ghost/ belongs to no user"), std::string::npos)
      << checked;

  std::string output;
  ASSERT_EQ(repair(false, &output), 0) << output;
  EXPECT_NE(output.find("stray directory " + files_.users + "ghost/ belongs to no user: kept"), std::string::npos)
      << output;
  EXPECT_TRUE(path_exists(files_.users + "ghost/user.dic"));

  testing::internal::CaptureStdout();
  std::string change;
  // The last argument asks for removal, but the dry run wins: the directories are named and stay.
  EXPECT_EQ(repair_database(files_, true, &change, true), 0);
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("would remove stray directory " + files_.users + "ghost2/"), std::string::npos) << output;
  EXPECT_TRUE(path_exists(files_.users + "ghost2"));

  testing::internal::CaptureStdout();
  // The database is sound, so this also shows that strays are removed when there is nothing to
  // rebuild.
  EXPECT_EQ(repair_database(files_, false, &change, true), 0);
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("removed stray directory " + files_.users + "ghost/"), std::string::npos) << output;
  EXPECT_FALSE(path_exists(files_.users + "ghost"));
  EXPECT_FALSE(path_exists(files_.users + "ghost2"));
  EXPECT_TRUE(path_exists(files_.users + "taro"));
  EXPECT_TRUE(path_exists(files_.users + "not-a-dir"));
}

TEST_F(RepairTest, RestoreRefusesADumpThatGivesAUserADirectoryADeleteWouldWronglyRemove) {
  Db db;
  write(db);
  // Covers names that differ as bytes yet are refused over their directories, one stored directory
  // given twice, and directories that no user may have. Where two users clash, the later line is
  // the one blamed.
  struct Case {
    const char* lines;  // the users of the dump
    const char* said;
  } const cases[] = {
      {".\n%2e\n", "line 4: user '%2e': directory " },
      {"a/b\na%2fb\n", "line 4: user 'a%2fb': directory "},
      {"taro\t/home/taro/\nhanako\t/home/taro/\n", "line 4: user 'hanako': directory /home/taro/ is also the "
                                                       "directory of user 'taro' (line 3)"},
      {"x\t/var/opt/vimuzo/system/\n", "line 3: user 'x' may not have the directory /var/opt/vimuzo/system/: it is "
                                       "the database's directory"},
      {"x\t/home/x/../../var/opt/vimuzo/system/\n", "line 3: user 'x' may not have the directory "
                                                    "/home/x/../../var/opt/vimuzo/system/: it holds a \"..\" component"},
  };
  const std::string dump = dir_ + "/users.dump";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string text = std::string("# vimumngctl dump, format 1\n# a comment\n") + c.lines;
    size_t users = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 2;
    text += "# end: " + std::to_string(users) + (users == 1 ? " user\n" : " users\n");
    ASSERT_TRUE(write_file(dump, text));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string change;
    int status = restore_database(files_, dump, &change);
    std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_NE(output.find("nothing was changed"), std::string::npos) << output;
    // Both files are compared, since a restore may also add directories to the path-info file.
    EXPECT_EQ(read_file(files_.userinfo), db.userinfo);
    EXPECT_EQ(read_file(files_.pathinfo), *db.pathinfo);
  }
}

TEST_F(RepairTest, UsersThatShareADirectoryAreNamedOrPutInLostAndFound) {
  // jiro's stored directory is taro's default one.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "with a damaged chain" : "in a sound file");
    Db db;
    db.pathinfo = *db.pathinfo + files_.users + "taro/" + '\0';
    // The subtraction finds where the added path starts: the end of the file less the users path,
    // the five bytes of "taro/" and the NUL. The builder makes a whole file, so its 2048-byte
    // header is cut off and the record alone is appended.
    db.userinfo += UserInfoFileBuilder().add("jiro", static_cast<uint32_t>(db.pathinfo->size() - files_.users.size() - 6))
                       .build()
                       .substr(2048);
    // 2768 is where the sample ended before jiro's record was added. Overwriting the head would
    // drop any user already in that bucket, so it must be empty.
    set_be32(db.userinfo, bucket_offset("jiro"), 2768);
    if (damaged) point(db.userinfo, db.at("Root"), NEXT_USER, db.at("root"));
    write(db);
    std::string output;
    EXPECT_EQ(repair(false, &output), 1) << output;
    // In bucket order jiro comes first, so taro is the one named: in a
    // sound file for the administrator to settle, in a file repair
    // rebuilds by going to lost-and-found.
    const std::string clash = "user 'taro': directory " + files_.users + "taro/ is also the directory of user 'jiro'";
    EXPECT_NE(output.find(damaged ? "put in lost-and-found the user 'taro' at 2048: " + clash : "repair: " + clash),
              std::string::npos)
        << output;
    // Without chain damage the clash alone must not cause a rebuild, although the status is still
    // 1.
    if (!damaged) {
      EXPECT_NE(output.find("the user-info file is sound: nothing to rebuild"), std::string::npos) << output;
      EXPECT_EQ(read_file(files_.userinfo), db.userinfo);
    }
    std::vector<std::string> expected = EVERYONE;
    expected.push_back("jiro");
    if (damaged) expected.erase(std::find(expected.begin(), expected.end(), "taro"));
    CheckReport report;
    // The users directory is passed because taro's directory is a default one and clashes with a
    // stored path.
    db_check(files_.userinfo.c_str(), files_.pathinfo.c_str(), &report, files_.users);
    EXPECT_EQ(sorted(report.users), sorted(expected));
    // In the sound file the clash remains as the single fault; in the rebuilt one it is gone,
    // because taro was taken out.
    ASSERT_EQ(report.faults.size(), damaged ? 0u : 1u);
    // The order matters: after a rebuild the list is empty, and faults[0] must not be read.
    EXPECT_TRUE(damaged || report.faults[0].directories);
    for (const std::string& name : others()) remove_tree(dir_ + "/" + name);
  }
}

}  // namespace
