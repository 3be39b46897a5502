// The salvage plan on hand-made and randomly damaged files: a user is kept
// only when its records agree, everything else goes to lost-and-found
// with its reason, and every record ends in exactly one of a kept user,
// lost-and-found or the free list.
#include "userdb/salvage.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/userdb/sample_db.h"
#include "userdb/rebuild.h"
#include "userdb/walk.h"

namespace {

class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    users_ = dir_ + "/users/";
    for (const std::string& name : {std::string("taro"), std::string("root"), std::string("Root"), LONG_NAME}) {
      ASSERT_TRUE(make_dirs(users_ + name));
    }
  }
  void TearDown() override { remove_tree(dir_); }

  RepairPlan plan(const std::string& userinfo, const std::string& pathinfo) {
    EXPECT_TRUE(write_file(dir_ + "/p", pathinfo));
    UniqueFd fd(open((dir_ + "/p").c_str(), O_RDONLY | O_CLOEXEC));
    RepairPlan p = plan_repair(userinfo, fd.get(), users_);
    expect_conserved(p, userinfo);
    return p;
  }
  RepairPlan plan(const Db& db) { return plan(db.userinfo, *db.pathinfo); }

  // Every whole record of the file in exactly one place.
  static void expect_conserved(const RepairPlan& p, const std::string& userinfo) {
    std::map<uint32_t, int> seen;
    for (const auto& user : p.kept) {
      for (uint32_t pos : user.records) ++seen[pos];
    }
    for (const auto& entry : p.lost) {
      for (uint32_t pos : entry.records) ++seen[pos];
    }
    for (uint32_t pos : p.free) ++seen[pos];
    const uint32_t records = static_cast<uint32_t>((userinfo.size() - 2048) / 80);
    EXPECT_EQ(p.records, records);
    EXPECT_EQ(seen.size(), records);
    for (const auto& [pos, count] : seen) {
      EXPECT_EQ(count, 1) << "record " << pos;
      EXPECT_TRUE(pos >= 2048 && (pos - 2048) % 80 == 0 && (pos - 2048) / 80 < records) << pos;
    }
  }
  static std::vector<std::string> kept_names(const RepairPlan& p) {
    std::vector<std::string> names;
    for (const auto& user : p.kept) names.push_back(user.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string lost_why(const RepairPlan& p, const std::string& name) {
    for (const auto& entry : p.lost) {
      if (entry.name == name) return entry.why;
    }
    return "(not in lost-and-found)";
  }

  // The names the walk reads whole from the file, reached from a bucket
  // or from nowhere.
  std::vector<std::string> whole_names(const std::string& userinfo, const std::string& pathinfo) {
    std::vector<std::string> names;
    if (userinfo.size() < 2048) return names;
    EXPECT_TRUE(write_file(dir_ + "/u", userinfo));
    EXPECT_TRUE(write_file(dir_ + "/p", pathinfo));
    UniqueFd u(open((dir_ + "/u").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd fd(open((dir_ + "/p").c_str(), O_RDONLY | O_CLOEXEC));
    CheckReport report;
    udb_walk(u.get(), userinfo.size(), fd.get(), pathinfo.size(), &report);
    for (const CheckedUser& user : report.reached) {
      if (user.whole) names.push_back(user.name);
    }
    return names;
  }

  std::string dir_;
  std::string users_;
};

TEST_F(SalvageTest, UsersCutOffBehindADamagedLinkAreKeptWhenTheirDirectoryIsThere) {
  Db db;
  point(db.userinfo, db.at("root"), NEXT_USER, 0);     // Root is cut off
  set_be32(db.userinfo, bucket_offset(LONG_NAME), 0);  // and the three-record name
  RepairPlan p = plan(db);
  EXPECT_TRUE(p.lost.empty()) << p.lost.front().why;
  EXPECT_EQ(kept_names(p), (std::vector<std::string>{LONG_NAME, "Root", "hanako", "root", "taro"}));
  EXPECT_EQ(p.free, db.builder.records(FREED_NAME));
}

TEST_F(SalvageTest, WhatIsDoubtfulGoesToLostAndFoundWithItsReason) {
  const struct {
    const char* what;
    std::function<void(Db*)> damage;
    std::string lost;  // the name that goes to lost-and-found
    std::string why;
    std::vector<std::string> kept;
  } cases[] = {
      {"a short name part that links on into another user",
       [](Db* db) { point(db->userinfo, db->at("taro"), NEXT_CHUNK, db->at("hanako")); },
       "taro",
       "its short name part at 2048 is not the last: it links on to " + std::to_string(Db().at("hanako")),
       {LONG_NAME, "Root", "hanako", "root"}},
      {"a stored directory that is damaged",
       [](Db* db) { (*db->pathinfo)[db->paths.position(HANAKO_DIR)] = 'x'; },
       "hanako",
       "its stored directory at " + std::to_string(Db().paths.position(HANAKO_DIR)) + " not an absolute directory",
       {LONG_NAME, "Root", "root", "taro"}},
      {"a name damaged into another bucket's",
       [](Db* db) { db->name_byte(db->at("root"), 0, 'x'); },
       "xoot",
       "its name hashes to bucket 222, not to the bucket 216 it was found in, and its directory",
       {LONG_NAME, "Root", "hanako", "taro"}},
      {"the free list lost: the deleted user, whose directory went with it",
       [](Db* db) { set_be32(db->userinfo, 32, 0); },
       FREED_NAME,
       "is missing, as after a delete",
       {LONG_NAME, "Root", "hanako", "root", "taro"}},
      {"the free list pointing into a live user",
       [](Db* db) { set_be32(db->userinfo, 32, db->at("taro")); },
       "taro",
       "is also on the free list",
       {LONG_NAME, "Root", "hanako", "root"}},
      {"a first record with a back link, its bucket still reaching it",
       [](Db* db) { point(db->userinfo, db->at("taro"), PREV_CHUNK, db->at("root")); },
       "taro",
       "record 2048, the first of the user that bucket " + std::to_string(bucket_of("taro")) +
           " reaches, has the back link " + std::to_string(Db().at("root")) + ", not 0",
       {LONG_NAME, "Root", "hanako", "root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db db;
    c.damage(&db);
    RepairPlan p = plan(db);
    EXPECT_NE(lost_why(p, c.lost).find(c.why), std::string::npos) << lost_why(p, c.lost);
    EXPECT_TRUE(std::any_of(p.lost.begin(), p.lost.end(), [&](const LostEntry& e) {
      return e.name == c.lost && e.restorable;
    })) << "no line restore reads for " << c.lost;
    EXPECT_EQ(kept_names(p), c.kept);
  }
}

// A deleted a/b on a damaged free list looks like a user nothing reaches,
// and a%2fb, added since, has the same directory: a%2fb is kept, a/b is
// not brought back into its directory.
TEST_F(SalvageTest, ADeletedUserNeverComesBackIntoTheDirectoryOfAUserAddedSince) {
  UserInfoFileBuilder builder;
  builder.add("taro").add("a/b").add("a%2fb").remove("a/b");
  std::string bytes = builder.build();
  set_be32(bytes, 32, 0);
  ASSERT_TRUE(make_dirs(users_ + "a%2fb"));
  RepairPlan p = plan(bytes, PathInfoFileBuilder().build());
  EXPECT_EQ(kept_names(p), (std::vector<std::string>{"a%2fb", "taro"}));
  EXPECT_NE(lost_why(p, "a/b").find("is also the directory of user 'a%2fb'"), std::string::npos) << lost_why(p, "a/b");
}

// Random damage of 1 to 4 words, or a cut, of a populated file: the law
// holds, no kept name is a join or a piece of others (nor a lost one a
// join), and the file built from the kept users passes the whole check.
TEST_F(SalvageTest, RandomDamageLosesNoRecordInventsNoNameAndLeavesASoundFile) {
  std::mt19937 random(20270105);
  std::set<std::string> live{"taro", "root", "Root", LONG_NAME, "hanako"};
  for (int round = 0; round < 2000; ++round) {
    Db db;
    std::string& bytes = db.userinfo;
    const uint32_t records = (db.end() - 2048) / 80;
    auto record_pos = [&] { return 2048 + 80 * static_cast<uint32_t>(random() % records); };
    auto some_target = [&]() -> uint32_t {
      switch (random() % 4) {
        case 0:
          return 0;
        case 1:
          return static_cast<uint32_t>(random());
        default:
          return record_pos();
      }
    };
    bool names_damaged = false;
    std::string what;
    const int words = 1 + static_cast<int>(random() % 4);
    for (int w = 0; w < words; ++w) {
      switch (random() % 6) {
        case 0: {
          uint32_t bucket = bucket_of(std::vector<std::string>(live.begin(), live.end())[random() % live.size()]);
          set_be32(bytes, 36 + 4 * bucket, some_target());
          what += " bucket head";
          break;
        }
        case 1:
          set_be32(bytes, 32, some_target());
          what += " free head";
          break;
        case 2: {
          uint32_t field = 4 * static_cast<uint32_t>(random() % 4);
          set_be32(bytes, record_pos() + field, some_target());
          what += " link";
          break;
        }
        case 3: {
          // A byte of a name, not of its NUL padding: the damaged spelling
          // keeps its length.
          uint32_t pos = record_pos();
          size_t length = bytes.size() >= pos + 80 ? strnlen(bytes.data() + pos + 16, 64) : 0;
          if (length > 0) bytes[pos + 16 + random() % length] = static_cast<char>('A' + random() % 26);
          names_damaged = true;
          what += " name byte";
          break;
        }
        case 4:
          set_be32(bytes, 28, static_cast<uint32_t>(random()));
          what += " version";
          break;
        default:
          if (bytes.size() > 2048) bytes.resize(2048 + random() % (bytes.size() - 2048));
          what += " cut";
          break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ":" + what);
    RepairPlan p = plan(db);
    // A name damaged in place may survive as that spelling; never as a
    // name of another length, which only a join or a piece can give.
    auto from_the_file = [&](const std::string& name, bool deleted_too) {
      if (live.count(name) != 0 || (deleted_too && name == FREED_NAME)) return true;
      if (!names_damaged) return false;
      std::set<std::string> originals = live;
      if (deleted_too) originals.insert(FREED_NAME);
      for (const std::string& original : originals) {
        if (original.size() != name.size()) continue;
        size_t differ = 0;
        for (size_t i = 0; i < name.size(); ++i) differ += original[i] != name[i];
        if (differ <= 4) return true;
      }
      return false;
    };
    for (const auto& user : p.kept) EXPECT_TRUE(from_the_file(user.name, false)) << user.name;
    // Lost-and-found may hold a piece of a name (a record whose back link
    // was lost looks like a user of its own; its reason says so), never a
    // join of several.
    auto a_piece = [&](const std::string& name) {
      std::set<std::string> originals = live;
      originals.insert(FREED_NAME);
      for (const std::string& original : originals) {
        for (size_t at = 0; at + name.size() <= original.size(); ++at) {
          size_t differ = 0;
          for (size_t i = 0; i < name.size(); ++i) differ += original[at + i] != name[i];
          if (differ == 0 || (names_damaged && differ <= 4)) return true;
        }
      }
      return false;
    };
    // A name of the file that the walk reads whole is never lost to a
    // comment: it is kept, or restore can bring it back. A join that the
    // walk reads as one name may be restorable too, as check shows it.
    const std::vector<std::string> read_whole = whole_names(bytes, *db.pathinfo);
    for (const auto& entry : p.lost) {
      const bool walked = std::find(read_whole.begin(), read_whole.end(), entry.name) != read_whole.end();
      EXPECT_TRUE(!entry.restorable || a_piece(entry.name) || walked) << entry.name << ": " << entry.why;
    }
    for (const std::string& name : read_whole) {
      if (!from_the_file(name, true)) continue;
      const bool kept = std::any_of(p.kept.begin(), p.kept.end(), [&](const auto& u) { return u.name == name; });
      const bool restorable =
          std::any_of(p.lost.begin(), p.lost.end(), [&](const auto& e) { return e.restorable && e.name == name; });
      EXPECT_TRUE(kept || restorable) << name << ": " << lost_why(p, name);
    }
    std::string rebuilt;
    std::string why;
    ASSERT_TRUE(build_userinfo(p.keep(), &rebuilt, &why)) << why;
    EXPECT_TRUE(verify_userinfo(rebuilt, dir_ + "/p", p.keep(), &why, users_)) << why;
    if (HasFailure()) break;
  }
}

}  // namespace
