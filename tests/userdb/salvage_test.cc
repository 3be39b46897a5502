// The salvage plan on hand-made damaged files: users that nothing reaches
// are kept once when their directory is there, and whatever cannot be kept
// is named.
#include "userdb/salvage.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/userdb/sample_db.h"
#include "userdb/check.h"

namespace {

class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    users_ = dir_ + "/users/";
    for (const char* name : {"taro", "root", "Root"}) ASSERT_TRUE(make_dirs(users_ + name));
  }
  void TearDown() override { remove_tree(dir_); }

  RepairPlan plan(const Db& db) {
    EXPECT_TRUE(write_file(dir_ + "/u", db.userinfo));
    EXPECT_TRUE(write_file(dir_ + "/p", *db.pathinfo));
    CheckReport report;
    db_check((dir_ + "/u").c_str(), (dir_ + "/p").c_str(), &report);
    EXPECT_FALSE(report.faults.empty()) << "the fixture must be damaged";
    UniqueFd userinfo(open((dir_ + "/u").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd pathinfo(open((dir_ + "/p").c_str(), O_RDONLY | O_CLOEXEC));
    return plan_repair(report, userinfo.get(), pathinfo.get(), users_);
  }
  static bool has(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::string dir_;
  std::string users_;
};

TEST_F(SalvageTest, AChainCutOffBehindADamagedLinkIsKeptWhole) {
  Db db;
  point(db.userinfo, db.at("root"), NEXT_USER, 0);     // Root is cut off
  set_be32(db.userinfo, bucket_offset(LONG_NAME), 0);  // and the three-record name
  ASSERT_TRUE(make_dirs(users_ + LONG_NAME));
  RepairPlan p = plan(db);
  EXPECT_TRUE(p.dropped.empty()) << p.dropped.front();
  EXPECT_TRUE(has(p.kept, "'Root', found at 2208 where nothing reached it"));
  EXPECT_TRUE(has(p.kept, "'" + LONG_NAME + "', found at 2288 where nothing reached it"));
  std::vector<std::string> names;
  for (const NewUser& user : p.keep) names.push_back(user.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{LONG_NAME, "Root", "hanako", "root", "taro"}));
}

TEST_F(SalvageTest, WhatCannotBeKeptIsNamed) {
  // The free list and a bucket head lost: taro (its directory is there)
  // comes back; the deleted user, whose directory went with it, does not;
  // nor does a copy of root nor a chain that breaks.
  Db db;
  set_be32(db.userinfo, bucket_offset("taro"), 0);
  set_be32(db.userinfo, 32, 0);
  std::string copy = db.userinfo.substr(db.at("root"), 80);
  set_be32(copy, NEXT_USER, 0);
  db.userinfo += copy;                                                                  // at 2768
  db.userinfo += UserInfoFileBuilder().add(std::string(70, 'b')).build().substr(2048);  // at 2848, 2928
  point(db.userinfo, 2848, NEXT_CHUNK, 2048);
  RepairPlan p = plan(db);
  EXPECT_TRUE(has(p.kept, "'taro', found at 2048 where nothing reached it, linked to its bucket"));
  EXPECT_TRUE(has(p.dropped, "the user '" + FREED_NAME + "' at 2528 that nothing reaches: its directory " +
                                 users_ + FREED_NAME + "/ is missing, as after a delete; not kept"));
  EXPECT_TRUE(has(p.dropped, "a second user 'root' at 2768 that nothing reaches (the one at 2128 is kept)"));
  EXPECT_TRUE(
      has(p.dropped, "the user at 2848 that nothing reaches: its record chain breaks after 64 bytes"));
  EXPECT_EQ(p.dropped.size(), 3u);
  EXPECT_EQ(p.keep.size(), 5u);
}

}  // namespace
