// Which directory each user has and when two users, or a user and the
// service, would share one: the rule restore and check apply.
#include "userdb/user_dirs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/userdb/sample_db.h"
#include "userdb/check.h"

namespace {

// An empty directory in a DirUser stands for the default one, this path followed by the encoded
// name, so {"taro", ""} has /var/opt/vimuzo/users/taro/.
const std::string USERS = "/var/opt/vimuzo/users/";

TEST(UserDirsTest, EachUserThatWouldShareADirectoryIsNamedWithTheOneBefore) {
  struct Case {
    const char* what;
    std::vector<DirUser> users;
    const char* line;  // of the one clash; null: none
    // Indexes into users. When two users clash, user is the later one and other the earlier, hence
    // 1 and 0 whichever of them holds the other; when a user clashes with the service's own
    // directory, both are 0.
    size_t user, other;
  } const cases[] = {
      {"apart", {{"taro", ""}, {"hanako", "/home/hanako/"}, {"jiro", USERS + "jiro2/"}}, nullptr, 0, 0},
      {"'.' and '%2e'",
       {{".", ""}, {"%2e", ""}},
       "user '%2e': directory /var/opt/vimuzo/users/%2e/ is also the directory of user '.'",
       1,
       0},
      {"'a/b' and 'a%2fb'", {{"a/b", ""}, {"a%2fb", ""}}, "is also the directory of user 'a/b'", 1, 0},
      {"stored over default",
       {{"taro", ""}, {"jiro", "/var/opt/vimuzo//users/taro"}},
       "is also the directory of user 'taro'",
       1,
       0},
      {"inside another's",
       {{"hanako", "/home/hanako/"}, {"jiro", "/home/hanako/jiro/"}},
       "lies inside the directory of user 'hanako'",
       1,
       0},
      {"holding another's",
       {{"jiro", "/home/hanako/jiro/"}, {"hanako", "/home/hanako/"}},
       "holds the directory of user 'jiro'",
       1,
       0},
      {"a spelling with '.'",
       {{"hanako", "/home/hanako/"}, {"jiro", "/home/./hanako"}},
       "is also the directory of user 'hanako'",
       1,
       0},
      {"the system directory",
       {{"x", "/var/opt/vimuzo/system/"}},
       "user 'x' may not have the directory /var/opt/vimuzo/system/: it is the database's directory",
       0,
       0},
      {"the users' directory", {{"x", USERS}}, "it is the users' directory", 0, 0},
  };
  // Paths are compared by where they lead, not by spelling: "/var/opt/vimuzo//users/taro", with a
  // doubled slash and no final one, must still match taro's default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DirClash> clashes = udb_dir_clashes(c.users, USERS);
    // Leaves before the search below, which needs a non-null line.
    if (c.line == nullptr) {
      EXPECT_TRUE(clashes.empty()) << clashes.front().line;
      continue;
    }
    // Stops this test when the count is wrong, since the lines below read clashes[0].
    ASSERT_EQ(clashes.size(), 1u);
    EXPECT_NE(clashes[0].line.find(c.line), std::string::npos) << clashes[0].line;
    EXPECT_EQ(clashes[0].user, c.user);
    EXPECT_EQ(clashes[0].other, c.other);
  }
}

// Goes through whole files instead of a list of users: jiro's stored directory is taro's default,
// and "." and "%2e" both encode to %2e, which makes two pairs and so two faults.
TEST(UserDirsTest, CheckReportsUsersThatShareADirectoryStoredOrDefault) {
  std::string dir = make_temp_dir();
  PathInfoFileBuilder paths;
  paths.add("/var/opt/vimuzo/users/taro/");
  UserInfoFileBuilder builder;
  // A user added without a path position gets 0 there and so has the default directory.
  builder.add("taro").add("jiro", paths.position("/var/opt/vimuzo/users/taro/")).add(".").add("%2e");
  ASSERT_TRUE(write_file(dir + "/u", builder.build()));
  ASSERT_TRUE(write_file(dir + "/p", paths.build()));
  CheckReport report;
  db_check((dir + "/u").c_str(), (dir + "/p").c_str(), &report);
  // In bucket order, so whichever of a pair comes second is named.
  ASSERT_EQ(report.faults.size(), 2u);
  // Joined so that the order of the two faults does not matter. By the builder's hash jiro is in
  // bucket 208 and taro in 465, so taro comes second although it was added first.
  std::string all = report.faults[0].line + "\n" + report.faults[1].line;
  EXPECT_NE(all.find("directory /var/opt/vimuzo/users/taro/ is also the directory of user"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("directory /var/opt/vimuzo/users/%2e/ is also the directory of user"), std::string::npos)
      << all;
  for (const DbFinding& fault : report.faults) {
    EXPECT_TRUE(fault.position == builder.position("jiro") || fault.position == builder.position("taro") ||
                fault.position == builder.position(".") || fault.position == builder.position("%2e"))
        << fault.position;
  }
  remove_tree(dir);
}

}  // namespace
