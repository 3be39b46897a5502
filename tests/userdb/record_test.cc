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

UserRecord make_record(uint32_t next_user, uint32_t dir_pos, uint32_t next_chunk, uint32_t prev_chunk,
                       const std::string& part) {
  UserRecord record{next_user, dir_pos, next_chunk, prev_chunk, {}};
  memcpy(record.name_part, part.data(), std::min(part.size(), sizeof record.name_part));
  return record;
}

std::string record_bytes(const std::string& file, uint32_t pos) { return file.substr(pos, 80); }

std::string stream_bytes(FILE* stream) {
  fflush(stream);
  std::string bytes;
  rewind(stream);
  for (int c; (c = getc(stream)) != EOF;) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Every later write of stream fails while reads still work: its descriptor
// is replaced by a read-only one of the same file.
void break_writes(FILE* stream, const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dup3(fd, fileno(stream), O_CLOEXEC), 0);
  close(fd);
}

TEST(UdbHash, BucketOfNames) {
  struct Case {
    const char* name;
    int bucket;
  } cases[] = {
      {"a", 1},      {"ab", 229}, {"root", 216}, {"nobody", 379}, {"", MNG_ERR_PARAM},
      {"A", 1},      {"Root", 216},
      {"\xff\xfe", 218},  // high bytes count by their low five bits, whatever char's sign
      {nullptr, MNG_ERR_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udb_hash(c.name), c.bucket) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(UdbHash, OnlyFirstTwoAndLastTwoBytesCount) {
  EXPECT_EQ(udb_hash("abXYZcd"), udb_hash("abcd"));
  EXPECT_NE(udb_hash("abcd"), udb_hash("abce"));
}

// A whole record or its links alone, written over a stored record and read
// back: the integers big-endian, then the name bytes, which the links alone
// leave as they were, on disk and in the record read into.
TEST(RecordCoding, RecordsAndLinksAsTheyLieOnDisk) {
  const UserRecord record = make_record(0x01020304, 0x80000000, 0xA0B0C0D0, 0x00000850, "taro");
  const std::string links("\x01\x02\x03\x04\x80\x00\x00\x00\xA0\xB0\xC0\xD0\x00\x00\x08\x50", 16);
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
    ASSERT_EQ(c.links_only ? udb_write_links(&record, file.get()) : udb_write_record(&record, file.get()),
              size);
    EXPECT_EQ(stream_bytes(file.get()), c.on_disk);

    UserRecord back = make_record(9, 9, 9, 9, "kept");
    rewind(file.get());
    ASSERT_EQ(c.links_only ? udb_read_links(&back, file.get()) : udb_read_record(&back, file.get()),
              size);
    EXPECT_EQ(memcmp(&back, &record, UDB_LINKS_SIZE), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.name_part), 64),
              c.name_read + std::string(64 - c.name_read.size(), '\0'));
  }
}

TEST(RecordCoding, ShortReadCountsBytesAndZeroesLinksNotReadWhole) {
  UniqueFile file(tmpfile());
  ASSERT_NE(file, nullptr);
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
  EXPECT_EQ(udb_write_links(&record, nullptr), 0);
}

using PutRecordTest = UserDbFilesTest;

TEST_F(PutRecordTest, NewDatabaseGrowsByWholeRecords) {
  UniqueFile file = open_userinfo(UserInfoFileBuilder().build());
  UserRecord first = make_record(0, 0, 0, 0, "taro");
  UserRecord second = make_record(0, 0, 0, 2048, "hanako");
  ResultCode status = 0;
  EXPECT_EQ(udb_put_record(file.get(), &first, &status), 2048u);
  EXPECT_EQ(status, MNG_OK);
  EXPECT_EQ(udb_put_record(file.get(), &second, &status), 2128u);
  EXPECT_EQ(status, MNG_OK);

  // Flushed by the call itself: another reader sees both records.
  std::string on_disk = userinfo();
  ASSERT_EQ(on_disk.size(), 2208u);
  EXPECT_EQ(on_disk.substr(2048 + 16, 4), "taro");
  EXPECT_EQ(be32_at(on_disk, 2128 + PREV_CHUNK), 2048u);
}

TEST_F(PutRecordTest, ReusesFreeRecordsFrontFirst) {
  UserInfoFileBuilder db;
  db.add("a").add("b").add("c").remove("b").remove("a");  // free list a -> b
  UniqueFile file = open_userinfo(db.build());
  UserRecord record = make_record(0, 0, 0, 0, "new");

  EXPECT_EQ(udb_put_record(file.get(), &record, nullptr), db.position("a"));
  EXPECT_EQ(be32_at(userinfo(), 32), db.position("b"));
  EXPECT_EQ(udb_free_head(file.get()), db.position("b"));
  EXPECT_EQ(udb_put_record(file.get(), &record, nullptr), db.position("b"));
  EXPECT_EQ(be32_at(userinfo(), 32), 0u);
  EXPECT_EQ(udb_put_record(file.get(), &record, nullptr), 2048u + 3 * 80);
  EXPECT_EQ(record_bytes(userinfo(), db.position("b")).substr(16, 4), std::string("new\0", 4));
}

TEST_F(PutRecordTest, AppendsOverAPartialRecordAtTheEnd) {
  std::string bytes = UserInfoFileBuilder().add("taro").build() + std::string(30, 'x');
  UniqueFile file = open_userinfo(bytes);
  UserRecord record = make_record(0, 0, 0, 0, "hanako");
  EXPECT_EQ(udb_put_record(file.get(), &record, nullptr), 2128u);
  EXPECT_EQ(userinfo().size(), 2208u);
}

TEST_F(PutRecordTest, DamagedFreeHeadWritesNothing) {
  UserInfoFileBuilder db;
  db.add("a").add("b").remove("a");
  const uint32_t heads[] = {36, 2049, 2048 + 2 * 80, 0xFFFFFFF0};
  for (uint32_t head : heads) {
    std::string bytes = db.build();
    set_be32(bytes, 32, head);
    UniqueFile file = open_userinfo(bytes);
    UserRecord record = make_record(0, 0, 0, 0, "new");
    ResultCode status = MNG_OK;
    EXPECT_EQ(udb_put_record(file.get(), &record, &status), 0u) << head;
    EXPECT_EQ(status, MNG_ERR_WRITE) << head;
    file.reset();
    EXPECT_EQ(userinfo(), bytes) << head;
  }
}

TEST_F(PutRecordTest, WriteThatNeverReachesTheFileIsAFailure) {
  UserInfoFileBuilder db;
  db.add("a").add("b").remove("a");
  for (bool from_free_list : {false, true}) {
    std::string bytes = from_free_list ? db.build() : UserInfoFileBuilder().build();
    UniqueFile file = open_userinfo(bytes);
    break_writes(file.get(), userinfo_path);
    UserRecord record = make_record(0, 0, 0, 0, "new");
    ResultCode status = MNG_OK;
    EXPECT_EQ(udb_put_record(file.get(), &record, &status), 0u) << from_free_list;
    EXPECT_EQ(status, MNG_ERR_WRITE) << from_free_list;
    EXPECT_FALSE(udb_sync(file.get()));
    file.reset();
    EXPECT_EQ(userinfo(), bytes) << from_free_list;
  }
}

TEST_F(PutRecordTest, AbsentArgumentsReportWriteFailure) {
  UniqueFile file = open_userinfo(UserInfoFileBuilder().build());
  UserRecord record{};
  ResultCode status = MNG_OK;
  EXPECT_EQ(udb_put_record(nullptr, &record, &status), 0u);
  EXPECT_EQ(status, MNG_ERR_WRITE);
  status = MNG_OK;
  EXPECT_EQ(udb_put_record(file.get(), nullptr, &status), 0u);
  EXPECT_EQ(status, MNG_ERR_WRITE);
}

using FreeListTest = UserDbFilesTest;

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

TEST_F(FreeListTest, SyncFlushesPendingWrites) {
  UniqueFile file = open_userinfo(UserInfoFileBuilder().build());
  ASSERT_EQ(fseek(file.get(), 32, SEEK_SET), 0);
  ASSERT_EQ(write_be32(file.get(), 2048), 4);
  EXPECT_TRUE(udb_sync(file.get()));
  EXPECT_EQ(be32_at(userinfo(), 32), 2048u);
  EXPECT_FALSE(udb_sync(nullptr));
}

}  // namespace
