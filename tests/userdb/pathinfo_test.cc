/*
 * Appends directories with pdb_append and compares the returned position and the file's bytes with
 * what is expected. Strings follow a 32-byte header one after another, each ended by a NUL. A
 * result of 0 means that nothing was stored, as no string can start inside the header.
 */
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/record.h"

namespace {

using PdbAppendTest = UserDbFilesTest;

TEST_F(PdbAppendTest, EmptyOrAbsentDirectoryTouchesNothing) {
  EXPECT_EQ(pdb_append(""), 0u);
  EXPECT_EQ(pdb_append(nullptr), 0u);
  EXPECT_FALSE(path_exists(pathinfo_path));
}

// The second position is 32 + 10 + 1 = 43: header, first string and its NUL.
TEST_F(PdbAppendTest, FirstAppendCreatesTheFileWithItsHeader) {
  EXPECT_EQ(pdb_append("/srv/taro/"), 32u);
  EXPECT_EQ(pdb_append("/home/hanako/"), 43u);
  EXPECT_EQ(pathinfo(), PathInfoFileBuilder().add("/srv/taro/").add("/home/hanako/").build());
}

TEST_F(PdbAppendTest, ElevenByteDirectoryMakesA44ByteFile) {
  EXPECT_EQ(pdb_append("/srv/taro1/"), 32u);
  EXPECT_EQ(pathinfo().size(), 44u);
}

TEST_F(PdbAppendTest, AppendsToTheEndOfAnExistingFile) {
  PathInfoFileBuilder existing;
  existing.add("/a/").add("/bb/");
  ASSERT_TRUE(write_file(pathinfo_path, existing.build()));
  uint32_t pos = pdb_append("/ccc/");
  EXPECT_EQ(pos, static_cast<uint32_t>(existing.build().size()));
  existing.add("/ccc/");
  EXPECT_EQ(pathinfo(), existing.build());
  EXPECT_EQ(existing.position("/ccc/"), pos);
}

// The cut file has 32 + 4 + 4 = 40 bytes. A NUL at 40 first ends "/cut", so the new string starts
// at 41; without it the two would read as one path.
TEST_F(PdbAppendTest, ANewStringNeverStartsRightAfterOneCutShort) {
  const std::string cut = PathInfoFileBuilder().add("/a/").build() + "/cut";
  ASSERT_TRUE(write_file(pathinfo_path, cut));
  uint32_t pos = pdb_append("/b/");
  EXPECT_EQ(pos, cut.size() + 1);
  EXPECT_EQ(pathinfo(), cut + std::string("\0/b/\0", 5));
}

TEST_F(PdbAppendTest, FailsWhereNoStringPositionCanBeHandedOut) {
  // A file cut short inside its header is left as it is.
  ASSERT_TRUE(write_file(pathinfo_path, "VIMU-Server"));
  EXPECT_EQ(pdb_append("/srv/taro/"), 0u);
  EXPECT_EQ(pathinfo(), "VIMU-Server");

  // The missing parent directory is not created either.
  set_path(pathinfo_path, dir_ + "/missing/vimuuserpathinfo.dat");
  EXPECT_EQ(pdb_append("/srv/taro/"), 0u);
  EXPECT_FALSE(path_exists(dir_ + "/missing"));
}

}  // namespace
