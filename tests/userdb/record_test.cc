/*
 * Checks how user records are coded on disk: four big-endian 32-bit links, then a 64-byte name
 * part, 80 bytes in all. Records are written to and read from temporary files, whole or links
 * only, and the calls return the number of bytes handled. The last test reads the head of the free
 * list, which removed users' records join.
 */
#include "userdb/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"

namespace {

// A shorter part is padded with zeros by the initializer; a longer one is clipped to 64 bytes and
// then has no NUL.
UserRecord make_record(uint32_t next_user, uint32_t dir_pos, uint32_t next_chunk, uint32_t prev_chunk,
                       const std::string& part) {
  UserRecord record{next_user, dir_pos, next_chunk, prev_chunk, {}};
  memcpy(record.name_part, part.data(), std::min(part.size(), sizeof record.name_part));
  return record;
}

// Reads from the start whatever the position was and leaves the stream at its end, so callers
// rewind before reading again.
std::string stream_bytes(FILE* stream) {
  fflush(stream);
  std::string bytes;
  rewind(stream);
  for (int c; (c = getc(stream)) != EOF;) bytes.push_back(static_cast<char>(c));
  return bytes;
}

TEST(RecordCoding, RecordsAndLinksAsTheyLieOnDisk) {
  const UserRecord record = make_record(0x01020304, 0x80000000, 0xA0B0C0D0, 0x00000850, "taro");
  const std::string links("\x01\x02\x03\x04\x80\x00\x00\x00\xA0\xB0\xC0\xD0\x00\x00\x08\x50", 16);
  // Filler that differs from both links and name, so bytes a write did not reach remain visible.
  const std::string stored = std::string(16, 'L') + std::string(64, 'n');
  const struct {
    const char* what;
    bool links_only;
    std::string on_disk;
    std::string name_read;  // the name part after reading into a record holding "kept"
  } cases[] = {
      {"whole record", false, links + "taro" + std::string(60, '\0'), "taro"},
      {"links only", true, links + std::string(64, 'n'), "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFile file(tmpfile());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(stored.data(), 1, stored.size(), file.get()), stored.size());
    rewind(file.get());
    const int size = c.links_only ? 16 : 80;
    if (c.links_only) {
      ASSERT_EQ(fwrite(links.data(), 1, links.size(), file.get()), links.size());
    } else {
      ASSERT_EQ(udb_write_record(&record, file.get()), size);
    }
    EXPECT_EQ(stream_bytes(file.get()), c.on_disk);

    UserRecord back = make_record(9, 9, 9, 9, "kept");
    rewind(file.get());
    ASSERT_EQ(c.links_only ? udb_read_links(&back, file.get()) : udb_read_record(&back, file.get()),
              size);
    // The links are the first 16 bytes of the struct, so this compares them alone; the name part
    // is checked separately below.
    EXPECT_EQ(memcmp(&back, &record, UDB_LINKS_SIZE), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.name_part), 64),
              c.name_read + std::string(64 - c.name_read.size(), '\0'));
  }
}

TEST(RecordCoding, ShortReadCountsBytesAndZeroesLinksNotReadWhole) {
  UniqueFile file(tmpfile());
  ASSERT_NE(file, nullptr);
  // Six bytes hold the first link whole (0x800) and half of the second. That half must give 0, not
  // 0xFFFF0000, which could pass for a position.
  ASSERT_EQ(fwrite("\x00\x00\x08\x00\xFF\xFF", 1, 6, file.get()), 6u);
  UserRecord record = make_record(9, 9, 9, 9, "");
  rewind(file.get());
  EXPECT_EQ(udb_read_record(&record, file.get()), 6);
  EXPECT_EQ(record.next_user, 0x800u);
  EXPECT_EQ(record.dir_pos, 0u);
  EXPECT_EQ(record.next_chunk, 0u);
  EXPECT_EQ(udb_read_links(&record, file.get()), 0);
}

TEST(RecordCoding, AbsentArgumentsGiveZero) {
  UserRecord record{};
  EXPECT_EQ(udb_read_record(nullptr, stdin), 0);
  EXPECT_EQ(udb_read_record(&record, nullptr), 0);
  EXPECT_EQ(udb_write_record(nullptr, stdout), 0);
  EXPECT_EQ(udb_write_record(&record, nullptr), 0);
  EXPECT_EQ(udb_read_links(&record, nullptr), 0);
}

using FreeListTest = UserDbFilesTest;

// Without a stream the head is read from the file at userinfo_path; once that is gone the answer
// is 0, which is no record's position.
TEST_F(FreeListTest, HeadWithAndWithoutStream) {
  UserInfoFileBuilder db;
  db.add("a").add("b").remove("b");
  UniqueFile file = open_userinfo(db.build());
  EXPECT_EQ(udb_free_head(file.get()), db.position("b"));
  EXPECT_EQ(udb_free_head(nullptr), db.position("b"));
  file.reset();
  unlink(userinfo_path);
  EXPECT_EQ(udb_free_head(nullptr), 0u);
}

}  // namespace
