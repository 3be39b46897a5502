// The registry lists: entries and held names, their order and links, and
// what freeing them leaves behind.
#include "registry/proc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/registry/fixture.h"

namespace {

using Pids = std::vector<int32_t>;
using Names = std::vector<std::string>;

using ProcTest = RegistrySandbox;

// The second argument decides what a miss does: with 1 the pid gets a new entry at the tail, with
// 0 the list stays as it is. Asking for 300 before 200 makes the expected order {300, 200} show
// insertion order, which a sorted list would not give.
TEST_F(ProcTest, FindAppendsNewPidsAtTheTailOnlyOnce) {
  ResultCode status = 0;
  ProcessEntry* a = proc_find(300, 1, &status);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(status, MNG_OK);
  EXPECT_EQ(a->pid, 300);
  EXPECT_EQ(a->first, nullptr);
  EXPECT_EQ(a->last, nullptr);
  ProcessEntry* b = proc_find(200, 1, &status);
  EXPECT_EQ(proc_find(300, 1, &status), a);
  EXPECT_EQ(status, MNG_OK);
  EXPECT_EQ(proc_find(200, 0, &status), b);
  EXPECT_EQ(registered_pids(), (Pids{300, 200}));
  EXPECT_EQ(proc_head, a);
  EXPECT_EQ(proc_tail, b);

  // A miss without creation returns null and sets MNG_ERR_NOENTRY. The status pointer may itself
  // be null, for a caller that needs only the entry.
  EXPECT_EQ(proc_find(400, 0, &status), nullptr);
  EXPECT_EQ(status, MNG_ERR_NOENTRY);
  EXPECT_EQ(proc_find(400, 0, nullptr), nullptr);
  EXPECT_EQ(registered_pids(), (Pids{300, 200}));
}

TEST_F(ProcTest, AddNameRegistersThePidAndHoldsEachNameOncePerEntry) {
  EXPECT_EQ(proc_add_name(10, "taro"), MNG_OK);
  EXPECT_EQ(proc_add_name(10, "hanako"), MNG_OK);
  EXPECT_EQ(proc_add_name(10, "taro"), MNG_OK);
  EXPECT_EQ(proc_add_name(20, "taro"), MNG_OK);
  // Only a byte-for-byte match is the same name.
  EXPECT_EQ(proc_add_name(20, "Taro"), MNG_OK);

  // Five calls leave two entries with two names each: the second "taro" for pid 10 succeeds
  // without adding a node, so MNG_OK means that the name is held, not that it is new.
  ASSERT_EQ(registered_pids(), (Pids{10, 20}));
  EXPECT_EQ(held_names(proc_head), (Names{"taro", "hanako"}));
  EXPECT_EQ(held_names(proc_tail), (Names{"taro", "Taro"}));
  EXPECT_NE(proc_head->first->name, proc_tail->first->name) << "each entry owns its own copy";
}

TEST_F(ProcTest, FindNameReportsAMissingEntryOrName) {
  ResultCode status = 0;
  EXPECT_EQ(proc_find_name(nullptr, 1, &status, "taro"), nullptr);
  EXPECT_EQ(status, MNG_ERR_PARAM);

  // The entry starts without names, so the next lookup fails for want of the name and not of the
  // entry. Its first pointer must still be null afterwards, or the failed lookup has added a node.
  ProcessEntry* entry = proc_find(10, 1, nullptr);
  EXPECT_EQ(proc_find_name(entry, 0, &status, "taro"), nullptr);
  EXPECT_EQ(status, MNG_ERR_NOENTRY);
  EXPECT_EQ(entry->first, nullptr);

  HeldName* held = proc_find_name(entry, 1, &status, "taro");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(status, MNG_OK);
  EXPECT_EQ(proc_find_name(entry, 0, &status, "taro"), held);
  EXPECT_EQ(status, MNG_OK);
}

TEST_F(ProcTest, RemoveNameReleasesOnlyAHeldNameAndKeepsTheEntry) {
  ASSERT_EQ(proc_add_name(10, "taro"), MNG_OK);
  ASSERT_EQ(proc_add_name(10, "hanako"), MNG_OK);

  struct Row {
    int32_t pid;
    const char* name;
    ResultCode expected;
    Names left;
  };
  // The rows run in order on one entry, so each builds on the names the row before left: "taro" is
  // released by the third and is therefore missing in the fourth.
  const Row rows[] = {
      {99, "taro", MNG_ERR_NOENTRY, {"taro", "hanako"}},   // pid not registered
      {10, "jiro", MNG_ERR_NOENTRY, {"taro", "hanako"}},   // name not held
      {10, "taro", MNG_OK, {"hanako"}},
      {10, "taro", MNG_ERR_NOENTRY, {"hanako"}},           // released already
      {10, "hanako", MNG_OK, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.pid) + " " + row.name);
    EXPECT_EQ(proc_remove_name(row.pid, row.name), row.expected);
    // Pid 10 is the sole entry, so the head is the right one to look at even in the row that asks
    // for pid 99.
    EXPECT_EQ(held_names(proc_head), row.left);
  }
  EXPECT_EQ(registered_pids(), (Pids{10})) << "an entry without names stays registered";
}

TEST_F(ProcTest, HeldNameFreeRelinksTheNamesAroundIt) {
  EXPECT_EQ(held_name_free(nullptr), MNG_OK);
  const struct {
    int index;
    Names left;
  } rows[] = {{0, {"b", "c"}}, {1, {"a", "c"}}, {2, {"a", "b"}}};
  // Index 0, 1 and 2 pick the first, middle and last node, which differ in whether a neighbour or
  // an end of the list has to be relinked.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    // The row before freed one of the three names, so the list is built afresh for each row.
    proc_free_all(1);
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(proc_add_name(10, name), MNG_OK);
    HeldName* held = proc_head->first;
    for (int i = 0; i < row.index; ++i) held = held->next;
    EXPECT_EQ(held_name_free(held), MNG_OK);
    EXPECT_EQ(held_names(proc_head), row.left);
  }
}

TEST_F(ProcTest, ProcFreeRelinksTheRegistryAndRemovesOnlyItsWakeUpSocketFile) {
  EXPECT_EQ(proc_free(nullptr), MNG_OK);
  const struct {
    int index;
    Pids left;
  } rows[] = {{0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    proc_free_all(1);
    for (int32_t pid : {1, 2, 3}) {
      ASSERT_EQ(proc_add_name(pid, "taro"), MNG_OK);
      ASSERT_EQ(proc_add_name(pid, "hanako"), MNG_OK);
      // An empty regular file is enough here, since the test looks only at whether something
      // exists at the path.
      ASSERT_TRUE(write_file(wait_path(pid), ""));
    }
    ProcessEntry* entry = proc_head;
    for (int i = 0; i < row.index; ++i) entry = entry->next;
    // The pid is copied out first because entry must not be read once proc_free has released it,
    // and the path check below still needs it.
    int32_t freed = entry->pid;

    EXPECT_EQ(proc_free(entry), MNG_OK);
    EXPECT_EQ(registered_pids(), row.left);
    EXPECT_FALSE(path_exists(wait_path(freed)));
    for (int32_t pid : row.left) EXPECT_TRUE(path_exists(wait_path(pid))) << pid;
  }
}

TEST_F(ProcTest, FreeAllEmptiesTheRegistryAndRemovesEveryWakeUpSocketFile) {
  for (int32_t pid : {1, 2, 3}) {
    ASSERT_EQ(proc_add_name(pid, "taro"), MNG_OK);
    ASSERT_TRUE(write_file(wait_path(pid), ""));
  }
  // This file belongs to no pid. That it survives shows that the files are removed entry by entry
  // and the directory is not simply emptied.
  ASSERT_TRUE(write_file(std::string(RUN_DIR) + "/other", ""));

  EXPECT_EQ(proc_free_all(1), MNG_OK);
  EXPECT_EQ(proc_head, nullptr);
  EXPECT_EQ(proc_tail, nullptr);
  EXPECT_EQ(list_dir(RUN_DIR), "other");
  // The registry works as new afterwards.
  EXPECT_NE(proc_find(4, 1, nullptr), nullptr);
  EXPECT_EQ(registered_pids(), (Pids{4}));
}

TEST(WaitSocketNameTest, FormatsThePidAsEightHexDigitsInABufferOfAtLeast47Bytes) {
  char buffer[64];
  EXPECT_EQ(wait_socket_name(nullptr, 64, 1), MNG_ERR_PARAM);
  // The path has 45 characters: 20 for the directory with its last slash, 17 for the file name up
  // to the underscore and 8 digits. With the terminator that makes 46, yet a size of 46 is still
  // refused; 47 is the smallest one accepted.
  EXPECT_EQ(wait_socket_name(buffer, 46, 1), MNG_ERR_RANGE);
  EXPECT_EQ(wait_socket_name(buffer, 0, 1), MNG_ERR_RANGE);
  EXPECT_EQ(wait_socket_name(buffer, -1, 1), MNG_ERR_RANGE);

  const struct {
    int size;
    int32_t pid;
    const char* path;
  } rows[] = {
      {47, 255, "/var/run/vimuserver/vimumsgqueuewait_000000ff"},
      {64, 0, "/var/run/vimuserver/vimumsgqueuewait_00000000"},
      {64, 0x12abcdef, "/var/run/vimuserver/vimumsgqueuewait_12abcdef"},
      {64, -1, "/var/run/vimuserver/vimumsgqueuewait_ffffffff"},  // its 32 bits only
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pid);
    // The result is the length without the terminator. It is the same for each pid because the
    // digits are padded with zeros, as 255 becoming 000000ff shows.
    EXPECT_EQ(wait_socket_name(buffer, row.size, row.pid), 45);
    EXPECT_STREQ(buffer, row.path);
  }
}

}  // namespace
