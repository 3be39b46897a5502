// Names that the directory encoding spells alike ("." and "%2e", "a/b" and
// "a%2fb") share one directory: one user's add or delete must never reach
// the other's files.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string USERINFO = "/var/opt/vimuzo/system/vimuuserinfo.dat";
const std::string PATHINFO = "/var/opt/vimuzo/system/vimuuserpathinfo.dat";
const std::string USERS = "/var/opt/vimuzo/users/";
const std::string MARKER = "a word the user taught the converter\n";

int32_t request(int code, const std::string& name, const std::string& extra = "") {
  return le32_at(exchange(frame(code, getpid(), z(name) + extra), SOCKET), 1);
}
int32_t add(const std::string& name) { return request(REQ_ADD_USER, name, z("")); }
int32_t del(const std::string& name) { return request(REQ_DELETE_USER, name); }
bool in_database(const std::string& name) {
  Bytes reply = exchange(frame(REQ_ATTACH_USER, getpid(), std::string(5, '\0') + z(name)), SOCKET);
  exchange(frame(REQ_DETACH_USER, getpid(), std::string(4, '\0') + z(name)), SOCKET);
  return le32_at(reply, 1) == MNG_OK;
}

const struct {
  const char* first;
  const char* second;
  const char* dir;  // both names' directory under USERS
} PAIRS[] = {
    {".", "%2e", "%2e"},     {"%2e", ".", "%2e"},         {"..", "%2e%2e", "%2e%2e"},
    {"a/b", "a%2fb", "a%2fb"}, {"a%2fb", "a/b", "a%2fb"}, {"x/y/z", "x%2fy/z", "x%2fy%2fz"},
    // More escapes than are worth spelling out one by one, the middle ones
    // alone told apart.
    {"/a/b/c/d/e/", "%2fa/b%2fc/d/e/", "%2fa%2fb%2fc%2fd%2fe%2f"},
    {"//a/b//", "//a%2fb//", "%2f%2fa%2fb%2f%2f"},
    {"//a%2fb//", "//a/b//", "%2f%2fa%2fb%2f%2f"},
};

using SharedDirTest = ServingTest;

TEST_F(SharedDirTest, AnAddNeverTakesTheDirectoryOfAnotherUser) {
  for (const auto& p : PAIRS) {
    SCOPED_TRACE(std::string(p.first) + " then " + p.second);
    const std::string dir = USERS + p.dir + "/";
    ASSERT_EQ(add(p.first), MNG_OK);
    ASSERT_TRUE(write_file(dir + "user.dic", MARKER, 0600));
    const std::string database = read_file(USERINFO);

    Bytes reply = exchange(frame(REQ_ADD_USER, getpid(), z(p.second) + z("")), SOCKET);
    EXPECT_EQ(as_string(reply), "a" + as_string(Bytes{0xF2, 0xFF, 0xFF, 0xFF}) + z(p.second) + z(""));
    EXPECT_EQ(read_file(dir + "user.dic"), MARKER);
    EXPECT_TRUE(read_file(USERINFO) == database) << "the database changed";
    EXPECT_FALSE(in_database(p.second));

    ASSERT_EQ(del(p.first), MNG_OK);
    EXPECT_FALSE(path_exists(dir));
  }
}

// A database from before adds were refused may hold both names already.
TEST_F(SharedDirTest, ADeleteNeverRemovesTheDirectoryOfAnotherUser) {
  for (const auto& p : PAIRS) {
    SCOPED_TRACE(std::string(p.first) + " and " + p.second);
    const std::string dir = USERS + p.dir + "/";
    ASSERT_TRUE(make_dirs(dir, 0700));
    ASSERT_TRUE(write_file(dir + "user.dic", MARKER, 0600));
    ASSERT_TRUE(write_file(USERINFO, UserInfoFileBuilder().add(p.first).add(p.second).build(), 0600));

    EXPECT_EQ(del(p.second), MNG_OK);
    EXPECT_EQ(read_file(dir + "user.dic"), MARKER);
    EXPECT_TRUE(in_database(p.first));
    EXPECT_FALSE(in_database(p.second));
    // The last of them takes the directory with it.
    EXPECT_EQ(del(p.first), MNG_OK);
    EXPECT_FALSE(path_exists(dir));
  }
}

// Every group of names up to five bytes from "/", "%", "2", "f" and "a"
// that share a directory: once one of them is a user, every other add is
// refused, also when the directory has gone; with all of them in the
// database, no delete but the last takes the files.
TEST_F(SharedDirTest, EveryShortNameSharingADirectoryKeepsTheFirstUsersFiles) {
  std::map<std::string, std::vector<std::string>> groups;
  for (size_t length = 1; length <= 5; ++length) {
    std::vector<size_t> digits(length, 0);
    for (;;) {
      std::string name;
      for (size_t d : digits) name += "/%2fa"[d];
      std::string dir;
      for (char c : name) dir += c == '/' ? std::string("%2f") : std::string(1, c);
      groups[dir].push_back(name);
      size_t i = 0;
      while (i < length && ++digits[i] == 5) digits[i++] = 0;
      if (i == length) break;
    }
  }
  for (const auto& [dirname, names] : groups) {
    if (names.size() < 2) continue;
    SCOPED_TRACE(dirname);
    const std::string dir = USERS + dirname + "/";
    ASSERT_EQ(add(names[0]), MNG_OK);
    ASSERT_TRUE(write_file(dir + "user.dic", MARKER, 0600));
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(add(names[i]), MNG_ERR_EXISTS) << names[i];
      EXPECT_EQ(del(names[i]), MNG_ERR_NOUSER) << names[i];
    }
    EXPECT_EQ(read_file(dir + "user.dic"), MARKER);
    remove_tree(dir);
    for (size_t i = 1; i < names.size(); ++i) EXPECT_EQ(add(names[i]), MNG_ERR_EXISTS) << names[i];
    EXPECT_FALSE(path_exists(dir));

    UserInfoFileBuilder all;
    for (const std::string& name : names) all.add(name);
    ASSERT_TRUE(write_file(USERINFO, all.build(), 0600));
    ASSERT_TRUE(make_dirs(dir, 0700));
    ASSERT_TRUE(write_file(dir + "user.dic", MARKER, 0600));
    for (size_t i = names.size(); i-- > 1;) {
      ASSERT_EQ(del(names[i]), MNG_OK) << names[i];
      EXPECT_EQ(read_file(dir + "user.dic"), MARKER) << names[i];
    }
    ASSERT_EQ(del(names[0]), MNG_OK);
    EXPECT_FALSE(path_exists(dir));
  }
}

// A restored database may give a user any directory. A delete removes it
// only when the directory rule allows it and no other user has it, in any
// spelling; the database, the users' directory and what lies above stay.
TEST_F(SharedDirTest, ADeleteKeepsEveryDirectoryTheRuleForbidsOrAnotherUserHas) {
  const std::string system = "/var/opt/vimuzo/system/";
  const struct {
    std::string stored;
    std::string other_stored;  // a second user's stored directory, or none
    bool removed;
  } cases[] = {
      {system, "", false},
      {USERS, "", false},
      {"/var/opt/vimuzo/", "", false},
      {"/", "", false},
      {USERS + "jiro/", "", false},
      {USERS + "jiro/sub/", "", false},
      {"/var/opt/shared/", "/var/opt//shared/./", false},
      {"/var/opt/shared/", "/var/opt/other/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " beside " + c.other_stored);
    ASSERT_EQ(add("jiro"), MNG_OK);
    ASSERT_TRUE(make_dirs(USERS + "jiro/sub", 0700));
    ASSERT_TRUE(write_file(USERS + "jiro/sub/user.dic", MARKER, 0600));
    ASSERT_TRUE(make_dirs("/var/opt/shared", 0700));
    ASSERT_TRUE(write_file("/var/opt/shared/user.dic", MARKER, 0600));
    PathInfoFileBuilder paths;
    paths.add(c.stored);
    UserInfoFileBuilder users;
    users.add("jiro");
    if (!c.other_stored.empty()) paths.add(c.other_stored);
    users.add("taro", paths.position(c.stored));
    if (!c.other_stored.empty()) users.add("hanako", paths.position(c.other_stored));
    ASSERT_TRUE(write_file(PATHINFO, paths.build(), 0600));
    ASSERT_TRUE(write_file(USERINFO, users.build(), 0600));
    const std::string database = read_file(PATHINFO);

    EXPECT_EQ(del("taro"), MNG_OK);
    EXPECT_FALSE(in_database("taro"));
    EXPECT_EQ(read_file(PATHINFO), database);
    EXPECT_EQ(list_dir(system).find("vimuuserinfo.dat") != std::string::npos, true);
    EXPECT_EQ(read_file(USERS + "jiro/sub/user.dic"), MARKER);
    EXPECT_EQ(path_exists("/var/opt/shared"), !c.removed);
    EXPECT_TRUE(path_exists(USERS + "jiro/vimuzo.aen"));

    ASSERT_EQ(del("jiro"), MNG_OK);  // leaves sub/, which is not empty
    remove_tree(USERS + "jiro");
    remove_tree("/var/opt/shared");
  }
}

// What counts is where the other user's directory is stored: a user whose
// stored directory lies elsewhere leaves its default one free.
TEST_F(SharedDirTest, TheStoredDirectoryDecidesWhoHoldsOne) {
  const std::string elsewhere = "/var/opt/vimuzo/elsewhere/";
  const struct {
    const char* stored;  // the user's name
    std::string dir;     // its stored directory
    const char* added;   // the name then added
    int32_t result;
  } cases[] = {
      {".", elsewhere, "%2e", MNG_OK},
      {".", USERS + "%2e/", "%2e", MNG_ERR_EXISTS},
      {"a/b", elsewhere, "a%2fb", MNG_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " stored in " + c.dir + ", then " + c.added);
    PathInfoFileBuilder paths;
    paths.add(c.dir);
    ASSERT_TRUE(write_file(PATHINFO, paths.build(), 0600));
    ASSERT_TRUE(write_file(USERINFO, UserInfoFileBuilder().add(c.stored, paths.position(c.dir)).build(), 0600));
    ASSERT_TRUE(make_dirs(c.dir, 0700));
    ASSERT_TRUE(write_file(c.dir + "user.dic", MARKER, 0600));

    EXPECT_EQ(add(c.added), c.result);
    EXPECT_EQ(read_file(c.dir + "user.dic"), MARKER);
    EXPECT_EQ(in_database(c.added), c.result == MNG_OK);
    if (c.result == MNG_OK) {
      // Its own directory goes with it, and the other's stays.
      ASSERT_EQ(del(c.added), MNG_OK);
      EXPECT_EQ(read_file(c.dir + "user.dic"), MARKER);
    }
    EXPECT_TRUE(in_database(c.stored));
    ASSERT_EQ(del(c.stored), MNG_OK);
    remove_tree(c.dir);
  }
}

}  // namespace
