// The pid list file: its coding both ways, how loading bounds what it
// reads, and how saving replaces the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/proc.h"
#include "tests/registry/fixture.h"
#include "tests/support/doc_examples.h"

namespace {

using Pids = std::vector<int32_t>;

using PidListTest = RegistrySandbox;

void register_pids(const Pids& pids) {
  for (int32_t pid : pids) ASSERT_NE(proc_find(pid, 1, nullptr), nullptr) << pid;
}

TEST_F(PidListTest, SaveWritesEveryPidBigEndianInRegistryOrder) {
  const struct {
    Pids requests;
    std::string bytes;
  } rows[] = {
      {{300}, std::string("\0\0\x01\x2c", 4)},
      {{7, 8, 7}, be32_bytes({7, 8})},
      {{0x01020304, -2}, std::string("\x01\x02\x03\x04\xff\xff\xff\xfe", 8)},
      {{}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requests.size());
    proc_free_all(1);
    register_pids(row.requests);
    EXPECT_EQ(proc_save(), MNG_OK);
    EXPECT_EQ(read_file(PROC_LIST_PATH), row.bytes);
  }
}

TEST_F(PidListTest, SaveCutsALongerOldFileToTheNewList) {
  ASSERT_TRUE(write_file(PROC_LIST_PATH, be32_bytes({1, 2, 3, 4, 5}), 0640));
  register_pids({9, 8});
  EXPECT_EQ(proc_save(), MNG_OK);
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({9, 8}));
  EXPECT_EQ(path_mode(PROC_LIST_PATH), 0640) << "an existing file keeps its mode";
}

TEST_F(PidListTest, SaveCreatesThePrivateFileUnderTheDaemonsMask) {
  mode_t old_mask = umask(077);
  register_pids({1});
  EXPECT_EQ(proc_save(), MNG_OK);
  umask(old_mask);
  EXPECT_EQ(path_mode(PROC_LIST_PATH), 0600);
}

TEST_F(PidListTest, SaveFailsWithoutTheRunDirectoryOrThroughALink) {
  register_pids({1});
  const std::string target = std::string(RUN_DIR) + "/target";
  ASSERT_TRUE(write_file(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), PROC_LIST_PATH), 0);
  EXPECT_EQ(proc_save(), MNG_ERR_DIR);
  EXPECT_EQ(read_file(target), "keep");

  remove_tree(RUN_DIR);
  EXPECT_EQ(proc_save(), MNG_ERR_DIR);
  EXPECT_EQ(registered_pids(), (Pids{1})) << "the registry does not depend on the file";
}

TEST_F(PidListTest, LoadReplacesTheRegistryWithTheFilesPidsOnceEachInFirstOrder) {
  const struct {
    const char* what;
    std::string bytes;
    Pids pids;
  } rows[] = {
      {"10 bytes: two pids, the last 2 bytes ignored", be32_bytes({300, 301}) + "\x01\x02", {300, 301}},
      {"a pid twice", be32_bytes({5, 6, 5, 7}), {5, 6, 7}},
      {"3 bytes", std::string("\0\0\x01", 3), {}},
      {"empty", "", {}},
      {"all 32 bits", std::string("\xff\xff\xff\xfe\x80\0\0\0", 8), {-2, INT32_MIN}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(write_file(PROC_LIST_PATH, row.bytes));
    register_pids({999});
    EXPECT_EQ(proc_load(), MNG_OK);
    EXPECT_EQ(registered_pids(), row.pids);
  }
}

TEST_F(PidListTest, LoadWithoutAFileOrThroughALinkGivesAnEmptyRegistry) {
  register_pids({999});
  EXPECT_EQ(proc_load(), MNG_OK);
  EXPECT_EQ(registered_pids(), Pids{});

  const std::string target = std::string(RUN_DIR) + "/target";
  ASSERT_TRUE(write_file(target, be32_bytes({1, 2})));
  ASSERT_EQ(symlink(target.c_str(), PROC_LIST_PATH), 0);
  EXPECT_EQ(proc_load(), MNG_OK);
  EXPECT_EQ(registered_pids(), Pids{});
}

TEST_F(PidListTest, LoadStopsAtTheNamedLimitOfPids) {
  Pids written;
  for (int32_t i = 1; i <= PROC_LIST_MAX_PIDS + 3; ++i) written.push_back(i);
  ASSERT_TRUE(write_file(PROC_LIST_PATH, be32_bytes(written)));
  EXPECT_EQ(proc_load(), MNG_OK);
  written.resize(PROC_LIST_MAX_PIDS);
  EXPECT_EQ(registered_pids(), written);
}

// doc/pidlist.md's example is what a save writes and what a load reads.
TEST_F(PidListTest, DocumentedExampleIsWhatSaveWritesAndLoadReads) {
  auto sections = doc_examples("doc/pidlist.md");
  ASSERT_EQ(sections["## Worked example"].blocks.size(), 1u);
  const std::vector<unsigned char>& block = sections["## Worked example"].blocks[0];
  const std::string documented(block.begin(), block.end());
  register_pids({300, 4242});
  ASSERT_EQ(proc_save(), MNG_OK);
  EXPECT_EQ(read_file(PROC_LIST_PATH), documented);
  proc_free_all(1);
  ASSERT_TRUE(write_file(PROC_LIST_PATH, documented));
  EXPECT_EQ(proc_load(), MNG_OK);
  EXPECT_EQ(registered_pids(), (Pids{300, 4242}));
}

TEST_F(PidListTest, SavedListLoadsBackInTheSameOrder) {
  register_pids({42, 7, 300, 1});
  ASSERT_EQ(proc_save(), MNG_OK);
  proc_free_all(1);
  EXPECT_EQ(proc_load(), MNG_OK);
  EXPECT_EQ(registered_pids(), (Pids{42, 7, 300, 1}));
}

}  // namespace

namespace {

// A save that would write the bytes already there leaves the file alone,
// but only while the file is the one the last save wrote.
TEST_F(PidListTest, UnchangedListIsNotWrittenAgainUnlessTheFileChanged) {
  register_pids({7, 8});
  ASSERT_EQ(proc_save(), MNG_OK);
  struct stat first;
  ASSERT_EQ(stat(PROC_LIST_PATH, &first), 0);
  ASSERT_EQ(proc_save(), MNG_OK);
  struct stat second;
  ASSERT_EQ(stat(PROC_LIST_PATH, &second), 0);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({7, 8}));

  // Each way another hand can change the file: shorter, the same length
  // in place, removed, replaced by a rename.
  const std::string other = std::string(RUN_DIR) + "/other";
  const std::function<void()> meddles[] = {
      [] { ASSERT_TRUE(write_file(PROC_LIST_PATH, "xy")); },
      [] { ASSERT_TRUE(write_file(PROC_LIST_PATH, be32_bytes({7, 9}))); },
      [] { ASSERT_EQ(unlink(PROC_LIST_PATH), 0); },
      [&] {
        ASSERT_TRUE(write_file(other, be32_bytes({5, 6})));
        ASSERT_EQ(rename(other.c_str(), PROC_LIST_PATH), 0);
      },
  };
  for (size_t i = 0; i < std::size(meddles); ++i) {
    SCOPED_TRACE(i);
    meddles[i]();
    EXPECT_EQ(proc_save(), MNG_OK);
    EXPECT_EQ(read_file(PROC_LIST_PATH), be32_bytes({7, 8}));
  }
}

}  // namespace
