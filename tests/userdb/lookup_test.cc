/*
 * Looks up users by name in database files that UserInfoFileBuilder lays out, intact or damaged,
 * and checks the positions, links and status reported. A test passes either an open stream or
 * null, and with null the lookup opens the file at userinfo_path itself. Outputs are filled with
 * marker values beforehand, so that one left alone can be told from one set to zero. The later
 * tests go through udb_find_user, which also gives the user's directory: a default one made from
 * the name, or a string read from the path-info file at the position the user's record stores.
 */
#include "userdb/lookup.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"

namespace {

// Zero could not serve as the marker, because it is a real answer: a prev of 0 means that no user
// comes before this one in its bucket.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

struct Outcome {
  uint32_t pos = 0;
  ResultCode status = 0;
  uint32_t last = UNTOUCHED;
  uint32_t prev = UNTOUCHED;
  UserRecord record{};
};

// Passes every out-parameter and fills the record with 0xAB first, so a 32-bit field the lookup
// did not write reads as 0xABABABAB.
Outcome look_up(FILE* stream, const char* name) {
  Outcome out;
  memset(&out.record, 0xAB, sizeof out.record);
  out.pos = udb_lookup(stream, name, &out.record, &out.status, &out.last, &out.prev);
  return out;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. They add the
// same amount to each call, so two counts can be compared, but one alone is not the number of open
// files.
int open_fd_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

using LookupTest = UserDbFilesTest;

// "root" lies in another bucket, so the walk for "taro" meets no record at all: prev is set to 0,
// while last has nothing to report and keeps its marker.
TEST_F(LookupTest, EmptyBucketLeavesLastUntouched) {
  UniqueFile file = open_userinfo(UserInfoFileBuilder().add("root").build());
  Outcome out = look_up(file.get(), "taro");
  EXPECT_EQ(out.status, MNG_ERR_NOUSER);
  EXPECT_EQ(out.pos, 0u);
  EXPECT_EQ(out.prev, 0u);
  EXPECT_EQ(out.last, UNTOUCHED);
}

// Case does not count in choosing the bucket, so the three names form one chain in the order they
// were added. Each fits into one record, which is why last equals the user's own position.
TEST_F(LookupTest, UsersOfOneBucketGiveTheirPredecessor) {
  UserInfoFileBuilder db;
  db.add("taro").add("Taro").add("TARO");
  UniqueFile file = open_userinfo(db.build());
  struct Case {
    const char* name;
    uint32_t prev;
  } cases[] = {{"taro", 0}, {"Taro", db.position("taro")}, {"TARO", db.position("Taro")}};
  for (const Case& c : cases) {
    Outcome out = look_up(file.get(), c.name);
    EXPECT_EQ(out.status, MNG_OK) << c.name;
    EXPECT_EQ(out.pos, db.position(c.name)) << c.name;
    EXPECT_EQ(out.prev, c.prev) << c.name;
    EXPECT_EQ(out.last, db.position(c.name)) << c.name;
  }
}

// On a miss in a bucket that is not empty, prev and last describe the end of the chain, here the
// single record of "root", though pos is 0.
TEST_F(LookupTest, NamesDifferingInCaseShareABucketButNotAUser) {
  UserInfoFileBuilder db;
  db.add("root");
  UniqueFile file = open_userinfo(db.build());
  Outcome out = look_up(file.get(), "rOot");
  EXPECT_EQ(out.status, MNG_ERR_NOUSER);
  EXPECT_EQ(out.pos, 0u);
  EXPECT_EQ(out.prev, db.position("root"));
  EXPECT_EQ(out.last, db.position("root"));
  EXPECT_EQ(out.record.next_user, 0xABABABABu);  // untouched on a miss
}

// A record holds 64 bytes of the name, so the lengths sit around that boundary: 65 bytes need a
// second record, 130 a third (64 + 64 + 2), and 4096 fill 64 records. pos must name the first
// record of the chain and last its final one.
TEST_F(LookupTest, LongNamesAreReassembledFromTheirRecords) {
  const std::vector<std::string> names = {std::string(64, 'n'), std::string(65, 'n'),
                                          std::string(100, 'n'), std::string(130, 'n'),
                                          std::string(4096, 'n')};
  UserInfoFileBuilder db;
  db.add("n");
  for (const std::string& name : names) db.add(name);
  UniqueFile file = open_userinfo(db.build());
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::vector<uint32_t> records = db.records(name);
    Outcome out = look_up(file.get(), name.c_str());
    EXPECT_EQ(out.status, MNG_OK);
    EXPECT_EQ(out.pos, records.front());
    EXPECT_EQ(out.last, records.back());
    EXPECT_EQ(out.record.next_chunk, records.size() > 1 ? records[1] : 0u);
    // A full name part has no terminating NUL, so exactly 64 bytes are taken instead of reading it
    // as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.record.name_part), 64), name.substr(0, 64));
  }
  EXPECT_EQ(db.records(std::string(100, 'n')).size(), 2u);
  EXPECT_EQ(db.records(std::string(130, 'n')).size(), 3u);
}

// With 64 and 65 bytes the first records hold the same name part; only the presence of a second
// record tells the names apart. With 63 and 64 the difference lies within one part.
TEST_F(LookupTest, PrefixesAreDifferentNames) {
  const std::string n64(64, 'p'), n63(63, 'p'), n65(65, 'p');
  struct Case {
    std::string stored, asked;
  } cases[] = {{n64, n63}, {n63, n64}, {n65, n64}, {n64, n65}};
  for (const Case& c : cases) {
    UniqueFile file = open_userinfo(UserInfoFileBuilder().add(c.stored).build());
    Outcome out = look_up(file.get(), c.asked.c_str());
    EXPECT_EQ(out.status, MNG_ERR_NOUSER) << c.stored.size() << " asked " << c.asked.size();
  }
}

// The records lie at 2048 (taro), 2128 and 2208 (the 70-byte name) and 2288 (TARO). Removing the
// long name frees its two, and "tArO" takes the one at 2128. It lies before TARO in the file but
// after it in the chain, so prev must follow the links and not the order of positions.
TEST_F(LookupTest, FindsUsersInReusedRecords) {
  UserInfoFileBuilder db;
  db.add("taro").add(std::string(70, 'T')).add("TARO").remove(std::string(70, 'T')).add("tArO");
  UniqueFile file = open_userinfo(db.build());
  Outcome out = look_up(file.get(), "tArO");
  EXPECT_EQ(out.status, MNG_OK);
  EXPECT_EQ(out.pos, 2048u + 80);
  EXPECT_EQ(out.prev, db.position("TARO"));
  EXPECT_EQ(look_up(file.get(), "TARO").prev, db.position("taro"));
}

TEST_F(LookupTest, ArgumentsAndMissingFile) {
  EXPECT_EQ(look_up(nullptr, "taro").status, MNG_ERR_FILE);
  ASSERT_TRUE(write_file(userinfo_path, UserInfoFileBuilder().add("taro").build()));
  EXPECT_EQ(look_up(nullptr, "taro").status, MNG_OK);
  // A null or empty name is refused before any walk, which shows in prev keeping its marker.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    Outcome out = look_up(nullptr, name);
    EXPECT_EQ(out.status, MNG_ERR_PARAM);
    EXPECT_EQ(out.prev, UNTOUCHED);
  }
  // Every out-parameter is optional.
  EXPECT_EQ(udb_lookup(nullptr, "taro", nullptr, nullptr, nullptr, nullptr), 2048u);
}

// One damaged file and the name whose lookup runs into the damage. The bytes come from a function,
// so each file is built only when its case runs.
struct Damage {
  const char* what;
  std::string name;  // looked up
  std::function<std::string()> bytes;
};

// The intact file has taro at 2048, Taro at 2128 and the 100-byte name at 2208 and 2288, and ends
// at 2368. Loops among users are looked up as "TARO", which is not stored: a stored name could
// match before the loop closes. Position 0xFFFFFFF0 plus 80 wraps to 64 in 32 bits, so a careless
// end check would accept it; 0x7FFFFFB0 is on a record boundary, so only the file's size rules it
// out.
std::vector<Damage> damaged_files() {
  const std::string n100(100, 'n');
  const std::string q70(70 * 64, 'q');
  UserInfoFileBuilder three;
  three.add("taro").add("Taro").add(n100);
  const uint32_t taro = three.position("taro"), taro_cap = three.position("Taro");
  const std::vector<uint32_t> long_user = three.records(n100);
  // The three-user file with the 4 bytes at offset set to value.
  auto patched = [three](uint32_t offset, uint32_t value) {
    // The builder is captured by value because these functions are called after damaged_files has
    // returned.
    return [three, offset, value] {
      std::string bytes = three.build();
      set_be32(bytes, offset, value);
      return bytes;
    };
  };
  const uint32_t head = bucket_offset("taro");
  return {
      {"cut inside the bucket heads", "taro", [=] { return cut(three.build(), 100); }},
      {"cut inside a first record", "taro", [=] { return cut(three.build(), taro + 40); }},
      {"cut inside a continuation record", n100, [=] { return cut(three.build(), long_user[1] + 50); }},
      {"user linked to itself", "TARO", patched(taro + NEXT_USER, taro)},
      {"two users linked in a loop", "TARO", patched(taro_cap + NEXT_USER, taro)},
      {"record linked to itself as next chunk", n100, patched(long_user[1] + NEXT_CHUNK, long_user[1])},
      {"chunk chain back to the first record", n100, patched(long_user[1] + NEXT_CHUNK, long_user[0])},
      {"bucket head inside the header", "taro", patched(head, 36)},
      {"bucket head off a record boundary", "taro", patched(head, 2049)},
      {"bucket head at the end of the file", "taro", patched(head, 2048 + 4 * 80)},
      {"bucket head far past the end", "taro", patched(head, 0xFFFFFFF0)},
      {"next user off a record boundary", "TARO", patched(taro_cap + NEXT_USER, 2100)},
      {"next chunk past the end", n100, patched(long_user[0] + NEXT_CHUNK, 0x7FFFFFB0)},
      {"name longer than 4096 bytes", "qqqq",
       [] { return UserInfoFileBuilder().add(std::string(65 * 64, 'q')).build(); }},
      {"more than 64 records of short parts", "qqqq",
       [=] {
         UserInfoFileBuilder many;
         many.add(q70);
         std::string bytes = many.build();
         // A NUL as the second byte leaves one character in each part. The 70 records then make a
         // name of only 70 bytes, far below the length limit, so the number of records has to end
         // the walk.
         for (uint32_t pos : many.records(q70)) bytes[pos + NAME_PART + 1] = '\0';
         return bytes;
       }},
  };
}

// Each file is read twice: through a stream the lookup opens, which it must close on failure too,
// and through the caller's stream, which it must leave open.
TEST_F(LookupTest, DamagedFilesEndTheWalkWithFileError) {
  for (const Damage& d : damaged_files()) {
    SCOPED_TRACE(d.what);
    HangGuard guard(std::string("the lookup in a file with ") + d.what);
    ASSERT_TRUE(write_file(userinfo_path, d.bytes()));
    int fds_before = open_fd_count();
    Outcome own = look_up(nullptr, d.name.c_str());
    EXPECT_EQ(own.status, MNG_ERR_FILE);
    EXPECT_EQ(own.pos, 0u);
    EXPECT_EQ(open_fd_count(), fds_before);  // the stream it opened is closed

    UniqueFile file(fopen(userinfo_path, "rb"));
    ASSERT_NE(file, nullptr);
    Outcome given = look_up(file.get(), d.name.c_str());
    EXPECT_EQ(given.status, MNG_ERR_FILE);
    EXPECT_EQ(given.pos, 0u);
    EXPECT_EQ(fseek(file.get(), 0, SEEK_SET), 0);  // still open
  }
}

// Taro's link back to taro closes a loop, but the walk stops at the match and does not follow it.
TEST_F(LookupTest, DamageAfterTheMatchIsNotReached) {
  UserInfoFileBuilder db;
  db.add("taro").add("Taro");
  std::string bytes = db.build();
  point(bytes, db.position("Taro"), NEXT_USER, db.position("taro"));
  UniqueFile file = open_userinfo(bytes);
  EXPECT_EQ(look_up(file.get(), "Taro").status, MNG_OK);
}

using FindUserTest = UserDbFilesTest;

// taro's record stores no directory position, so the directory is made from the name. hanako takes
// 2048, which puts taro at 2048 + 80 = 2128.
TEST_F(FindUserTest, DefaultDirectory) {
  ASSERT_TRUE(write_file(userinfo_path, UserInfoFileBuilder().add("hanako").add("taro").build()));
  char dir[PATH_BUFFER_SIZE] = "junk";
  uint32_t pos = 0, last = 0, prev = UNTOUCHED;
  EXPECT_EQ(udb_find_user(nullptr, "taro", dir, &pos, &last, &prev), MNG_OK);
  EXPECT_STREQ(dir, "/var/opt/vimuzo/users/taro/");
  EXPECT_EQ(pos, 2128u);
  EXPECT_EQ(last, 2128u);
  EXPECT_EQ(prev, 0u);
}

// A failure clears what the caller passed in: dir becomes an empty string and pos 0, also when the
// name itself is refused.
TEST_F(FindUserTest, MissingUserOrName) {
  ASSERT_TRUE(write_file(userinfo_path, UserInfoFileBuilder().add("taro").build()));
  char dir[PATH_BUFFER_SIZE] = "junk";
  uint32_t pos = UNTOUCHED;
  EXPECT_EQ(udb_find_user(nullptr, "jiro", dir, &pos, nullptr, nullptr), MNG_ERR_NOUSER);
  EXPECT_EQ(pos, 0u);
  EXPECT_STREQ(dir, "");
  pos = UNTOUCHED;
  EXPECT_EQ(udb_find_user(nullptr, nullptr, dir, &pos, nullptr, nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(udb_find_user(nullptr, "", dir, nullptr, nullptr, nullptr), MNG_ERR_PARAM);
  unlink(userinfo_path);
  EXPECT_EQ(udb_find_user(nullptr, "taro", dir, &pos, nullptr, nullptr), MNG_ERR_FILE);
}

// The first string starts at 32, behind the header; "/srv/a/" and its NUL take 8 bytes, so 40 is
// the second string, or the end of the file if there is none. An unusable stored directory is an
// error and does not fall back to the default one.
TEST_F(FindUserTest, StoredDirectoryFromThePathInfoFile) {
  const std::string long_dir = "/" + std::string(5000, 'd');
  struct Case {
    const char* what;
    std::string pathinfo;  // empty: no file
    uint32_t dir_pos;      // 0: the position of the first string
    ResultCode expected;
    std::string dir;
  } cases[] = {
      {"second string", PathInfoFileBuilder().add("/srv/a/").add("/srv/taro/").build(), 40, MNG_OK,
       "/srv/taro/"},
      {"line feed ends the read", PathInfoFileBuilder().add("/srv/ta\nro/").build(), 0, MNG_OK,
       "/srv/ta\n"},
      {"string without its NUL at the end", PathInfoFileBuilder().build() + "/srv/x/", 0, MNG_OK,
       "/srv/x/"},
      {"over-long string is cut to 4095 bytes", PathInfoFileBuilder().add(long_dir).build(), 0,
       MNG_OK, long_dir.substr(0, 4095)},
      {"no path-info file", "", 0, MNG_ERR_FILE, ""},
      {"position at the end", PathInfoFileBuilder().add("/srv/a/").build(), 40, MNG_ERR_FILE, ""},
      {"position far past the end", PathInfoFileBuilder().add("/srv/a/").build(), 0xFFFFFF00,
       MNG_ERR_FILE, ""},
      {"position inside the header", PathInfoFileBuilder().add("/srv/a/").build(), 4, MNG_ERR_FILE,
       ""},
      {"empty string", PathInfoFileBuilder().add("").add("/srv/a/").build(), 0, MNG_ERR_FILE, ""},
      {"relative directory", PathInfoFileBuilder().add("srv/a/").build(), 0, MNG_ERR_FILE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, which the case without a path-info file would otherwise
    // read.
    unlink(pathinfo_path);
    if (!c.pathinfo.empty()) {
      ASSERT_TRUE(write_file(pathinfo_path, c.pathinfo));
    }
    ASSERT_TRUE(write_file(userinfo_path, UserInfoFileBuilder().add("taro", c.dir_pos != 0 ? c.dir_pos : 32).build()));
    char dir[PATH_BUFFER_SIZE] = "junk";
    uint32_t pos = 0;
    EXPECT_EQ(udb_find_user(nullptr, "taro", dir, &pos, nullptr, nullptr), c.expected);
    EXPECT_EQ(std::string(dir), c.dir);
    // The user was found, so pos is reported even where the directory could not be read.
    EXPECT_EQ(pos, 2048u);
  }
}

TEST_F(FindUserTest, WithoutDirOutThePathInfoFileIsNeverOpened) {
  ASSERT_TRUE(write_file(pathinfo_path, PathInfoFileBuilder().add("/srv/taro/").build()));
  UniqueFile file = open_userinfo(UserInfoFileBuilder().add("taro", 32).build());
  // Non-blocking, so that reading with no event queued fails at once instead of waiting. The watch
  // is added after the file was written, so that write is not counted as an open.
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), pathinfo_path, IN_OPEN), 0);
  auto opened = [&] {
    char events[4096];
    return read(watch.get(), events, sizeof events) > 0;
  };

  uint32_t pos = 0, prev = UNTOUCHED;
  EXPECT_EQ(udb_find_user(file.get(), "taro", nullptr, &pos, nullptr, &prev), MNG_OK);
  EXPECT_EQ(pos, 2048u);
  EXPECT_EQ(prev, 0u);
  EXPECT_FALSE(opened());

  // The counterpart: asking for the directory does open the file, which proves that the watch
  // would have noticed an open above.
  char dir[PATH_BUFFER_SIZE];
  EXPECT_EQ(udb_find_user(file.get(), "taro", dir, nullptr, nullptr, nullptr), MNG_OK);
  EXPECT_STREQ(dir, "/srv/taro/");
  EXPECT_TRUE(opened());
}

}  // namespace
