/*
 * Exercises the lowest layer of the user database: big-endian numbers, opening the user-info file,
 * checking the headers of both files and creating an empty database. The number tests use
 * anonymous temporary files, and the open test uses a fixture that points the path globals into a
 * temporary directory. The check and create tests work on fixed absolute paths and so run in the
 * sandbox fixture, which makes the system directory first. They write a file image, call the
 * function, and then compare result codes, bytes, modes and the path globals.
 */
#include "userdb/header.h"
#include "userdir/userdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"

namespace {

constexpr const char SYSTEM_DIR[] = "/var/opt/vimuzo/system";

TEST(Be32, ReadsUnsignedBigEndianAndCountsWhatCame) {
  UniqueFile file(tmpfile());
  ASSERT_NE(file, nullptr);
  // One whole number and half of another. The first has its top bit set, so sign extension or a
  // wrong byte order would change the value.
  ASSERT_EQ(fwrite("\x80\x00\x00\x01\x12\x34", 1, 6, file.get()), 6u);
  rewind(file.get());
  uint32_t value = 0;
  EXPECT_EQ(read_be32(file.get(), &value), 4);
  EXPECT_EQ(value, 0x80000001u);
  // Two bytes are left, so the count is 2, and then 0 at the end of the file. Callers tell a cut
  // number by a count below 4.
  EXPECT_EQ(read_be32(file.get(), &value), 2);
  EXPECT_EQ(read_be32(file.get(), &value), 0);
  EXPECT_EQ(read_be32(nullptr, &value), 0);
}

TEST(Be32, WritesMostSignificantByteFirst) {
  UniqueFile file(tmpfile());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(write_be32(file.get(), 0x00020000), 4);
  EXPECT_EQ(write_be32(file.get(), 0xFFFFFFFE), 4);
  EXPECT_EQ(write_be32(nullptr, 1), 0);
  // C requires repositioning between writing to and reading from the same stream.
  rewind(file.get());
  unsigned char bytes[8];
  ASSERT_EQ(fread(bytes, 1, 8, file.get()), 8u);
  EXPECT_EQ(memcmp(bytes, "\x00\x02\x00\x00\xFF\xFF\xFF\xFE", 8), 0);
}

using UdbOpenTest = UserDbFilesTest;

TEST_F(UdbOpenTest, OpensReadOnlyOrForUpdateAndNeverCreates) {
  EXPECT_EQ(udb_open(0), nullptr);
  // Update mode must not create the file either.
  EXPECT_EQ(udb_open(1), nullptr);
  EXPECT_FALSE(path_exists(userinfo_path));

  ASSERT_TRUE(write_file(userinfo_path, "abcd"));
  UniqueFile reading(udb_open(0));
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(fputc('x', reading.get()), EOF);

  UniqueFile updating(udb_open(1));
  ASSERT_NE(updating, nullptr);
  EXPECT_EQ(getc(updating.get()), 'a');
  // The seek is required between a read and a write on one stream, and it also makes the x replace
  // the a that was just read.
  ASSERT_EQ(fseek(updating.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(fputc('x', updating.get()), 'x');
  // Closing flushes the buffered byte; before that, read_file might still see the old contents.
  updating.reset();
  EXPECT_EQ(read_file(userinfo_path), "xbcd");
}

// Takes the image by value, so the caller's copy keeps its version. The version is the four bytes
// from 28.
std::string with_version(std::string bytes, uint32_t version) {
  set_be32(bytes, 28, version);
  return bytes;
}

class UdbCheckTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // If the base fixture has stopped the test, nothing may be made, since SYSTEM_DIR is an
    // absolute system path.
    if (stopped()) return;
    ASSERT_TRUE(make_dirs(SYSTEM_DIR));
  }
};

TEST_F(UdbCheckTest, HeadersOfBothFiles) {
  const std::string userinfo = UserInfoFileBuilder().build();
  const std::string pathinfo = PathInfoFileBuilder().add("/srv/taro/").build();
  std::string space_at_27 = userinfo;
  space_at_27[27] = ' ';
  // An empty optional means that the file is absent, an empty string that it exists with no bytes.
  // For path-info these differ: absent is accepted, empty gives MNG_ERR_FILE.
  struct Case {
    const char* what;
    std::optional<std::string> userinfo;
    std::optional<std::string> pathinfo;
    ResultCode expected;
  } cases[] = {
      {"new database", userinfo, std::nullopt, MNG_OK},
      {"newer minor version", with_version(userinfo, 0x00020001), std::nullopt, MNG_OK},
      {"newer major version", with_version(userinfo, 0x00030000), std::nullopt, MNG_OK},
      {"older version", with_version(userinfo, 0x0001FFFF), std::nullopt, MNG_ERR_VERSION},
      {"version written little-endian", with_version(userinfo, 0x00000200), std::nullopt,
       MNG_ERR_VERSION},
      {"space instead of NUL at byte 27", space_at_27, std::nullopt, MNG_ERR_FILE},
      {"20-byte file", cut(userinfo, 20), std::nullopt, MNG_ERR_FILE},
      {"version cut short", cut(userinfo, 31), std::nullopt, MNG_ERR_FILE},
      {"no user-info file", std::nullopt, std::nullopt, MNG_ERR_FILE},
      {"no user-info file but a path-info file", std::nullopt, pathinfo, MNG_ERR_FILE},
      {"path-info file", userinfo, pathinfo, MNG_OK},
      {"path-info with the user-info signature", userinfo, cut(userinfo, 32), MNG_ERR_FILE},
      {"path-info older version", userinfo, with_version(pathinfo, 0x00010000), MNG_ERR_VERSION},
      {"path-info header cut short", userinfo, cut(pathinfo, 30), MNG_ERR_FILE},
      {"empty path-info file", userinfo, std::string(), MNG_ERR_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared because an absent file in this case may have existed in the previous
    // one.
    unlink(USERINFO_FILE);
    unlink(PATHINFO_FILE);
    if (c.userinfo) {
      ASSERT_TRUE(write_file(USERINFO_FILE, *c.userinfo));
    }
    if (c.pathinfo) {
      ASSERT_TRUE(write_file(PATHINFO_FILE, *c.pathinfo));
    }
    // A marker in each path global shows whether udb_check sets it: all five on success, none on
    // failure.
    for (char* path : {userinfo_path, pathinfo_path, users_dir, original_dir, systemdic_dir}) {
      strcpy(path, "untouched");
    }

    EXPECT_EQ(udb_check(), c.expected);
    if (c.expected == MNG_OK) {
      EXPECT_STREQ(userinfo_path, USERINFO_FILE);
      EXPECT_STREQ(pathinfo_path, PATHINFO_FILE);
      EXPECT_STREQ(users_dir, "/var/opt/vimuzo/users/");
      EXPECT_STREQ(original_dir, "/opt/vimuzo/share/original/");
      EXPECT_STREQ(systemdic_dir, "/opt/vimuzo/share/systemdic/");
    } else {
      for (char* path : {userinfo_path, pathinfo_path, users_dir, original_dir, systemdic_dir}) {
        EXPECT_STREQ(path, "untouched");
      }
    }
  }
}

using UdbCreateTest = UdbCheckTest;

TEST_F(UdbCreateTest, CreatesAnEmptyDatabaseThatPassesTheCheck) {
  mode_t old_mask = umask(077);
  udb_create();
  umask(old_mask);
  std::string bytes = read_file(USERINFO_FILE);
  ASSERT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(bytes.substr(0, 28), std::string(USERINFO_SIGNATURE, 28));
  // Bytes 27 to 35: the signature's closing NUL, version 0x00020000 and a free-list head of 0. The
  // length is explicit because of the NULs.
  EXPECT_EQ(bytes.substr(27, 9), std::string("\x00\x00\x02\x00\x00\x00\x00\x00\x00", 9));
  EXPECT_EQ(bytes.substr(32), std::string(2048 - 32, '\0'));
  EXPECT_EQ(path_mode(USERINFO_FILE), 0600);
  EXPECT_EQ(udb_check(), MNG_OK);
}

TEST_F(UdbCreateTest, NeverRewritesWhatIsThere) {
  const std::string damaged = "VIMU-Server User-Info  \x01\x02 damaged";
  ASSERT_TRUE(write_file(USERINFO_FILE, damaged));
  udb_create();
  EXPECT_EQ(read_file(USERINFO_FILE), damaged);

  // Nor does it follow a link planted under the name.
  unlink(USERINFO_FILE);
  // The link's target does not exist, so an open that followed the link while creating would make
  // it.
  ASSERT_EQ(symlink("/var/opt/vimuzo/elsewhere", USERINFO_FILE), 0);
  udb_create();
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/elsewhere"));
}

TEST_F(UdbCreateTest, CreatesNothingWithoutTheSystemDirectory) {
  // udb_create must not make the missing directory itself.
  remove_tree(SYSTEM_DIR);
  udb_create();
  EXPECT_FALSE(path_exists(SYSTEM_DIR));
  EXPECT_FALSE(path_exists(USERINFO_FILE));
  EXPECT_EQ(udb_check(), MNG_ERR_FILE);
}

}  // namespace
