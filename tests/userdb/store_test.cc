// Storing and removing a user in the user-info file, each checked byte for
// byte against the fixture's builder: the records a name takes, and a
// crash before any write of the change's commit, after which the next
// start (the journal's recovery) makes the change whole.
#include "userdb/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/userdb/db_files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/journal.h"
#include "userdb/lookup.h"

namespace {

using StoreTest = UserDbFilesTest;

TEST_F(StoreTest, NamesTakeOneRecordPerSixtyFourBytes) {
  const struct {
    size_t length;
    uint32_t records;
  } cases[] = {{1, 1}, {63, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}, {192, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    UniqueFile stream = open_userinfo(UserInfoFileBuilder().build());
    ASSERT_EQ(udb_store_user(stream.get(), name.c_str(), 0), MNG_OK);
    stream.reset();
    const std::string after = userinfo();
    ASSERT_EQ(after.size(), 2048u + 80 * c.records);
    EXPECT_EQ(be32_at(after, 2048 + 80 * (c.records - 1) + NEXT_CHUNK), 0u) << "last record";
    EXPECT_EQ(after, UserInfoFileBuilder().add(name).build());
  }
}

// A crash before write number crash_before of a commit: the process ends
// there, as SIGKILL would end the daemon.
constexpr int CRASHED = 42;
int crash_before = 0;
void crash_at(int write) {
  if (write == crash_before) _exit(CRASHED);
}

enum class Op { ADD, DELETE };

// What the add and delete handlers do with the file, in this process.
ResultCode run_op(Op op, const std::string& name) {
  UniqueFile stream(fopen(userinfo_path, "rb+"));
  if (!stream) return MNG_ERR_FILE;
  uint32_t first = 0, last = 0, prev = 0;
  ResultCode found = udb_find_user(stream.get(), name.c_str(), nullptr, &first, &last, &prev);
  if (op == Op::ADD) {
    return found == MNG_ERR_NOUSER ? udb_store_user(stream.get(), name.c_str(), prev) : found;
  }
  return found == MNG_OK ? udb_remove_user(stream.get(), name.c_str(), first, last, prev) : found;
}

TEST_F(StoreTest, CrashBeforeAnyWriteOfACommitIsMadeWholeAtTheNextStart) {
  const std::string n130(130, 'n'), q150(150, 'q'), y70(70, 'y');
  UserInfoFileBuilder empty;
  UserInfoFileBuilder with_free;  // two free records; "nn" in the bucket of n130
  with_free.add("nn").add("x").add(y70).remove(y70);
  UserInfoFileBuilder three_in_a_bucket;
  three_in_a_bucket.add("root").add("Root").add("rOot");
  UserInfoFileBuilder long_user;  // q150 of three records, one record free
  long_user.add("c").add("a").add(q150).add("b").remove("c");
  const struct {
    const char* what;
    Op op;
    std::string name;
    UserInfoFileBuilder before;
  } cases[] = {
      {"add into an empty file", Op::ADD, "taro", empty},
      {"add of three records, two of them free, after a user of its bucket", Op::ADD, n130,
       with_free},
      {"delete of the middle user of a bucket", Op::DELETE, "Root", three_in_a_bucket},
      {"delete of a user of three records", Op::DELETE, q150, long_user},
  };
  for (const auto& c : cases) {
    UserInfoFileBuilder whole = c.before;
    if (c.op == Op::ADD) {
      whole.add(c.name);
    } else {
      whole.remove(c.name);
    }
    const std::string expected = whole.build();
    int crashes = 0;
    for (crash_before = 1;; ++crash_before) {
      const std::string what = std::string(c.what) + ", crash before write " +
                               std::to_string(crash_before);
      SCOPED_TRACE(what);
      ASSERT_TRUE(write_file(userinfo_path, c.before.build()));
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        udb_before_commit_write = crash_at;
        _exit(run_op(c.op, c.name) == MNG_OK ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) != CRASHED) {
        // The commit made fewer writes than that: it ran to the end.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(userinfo(), expected);
        EXPECT_FALSE(udb_journal_pending(userinfo_path));
        break;
      }
      ++crashes;
      EXPECT_TRUE(udb_journal_pending(userinfo_path)) << "no journal left to finish the change";
      EXPECT_EQ(udb_journal_recover(), MNG_OK);
      EXPECT_EQ(userinfo(), expected);
      EXPECT_FALSE(udb_journal_pending(userinfo_path));
      if (HasFailure()) return;
    }
    EXPECT_GE(crashes, 3) << c.what;
  }
}

}  // namespace
