// Loading the server, client and user files: which files are read, which
// entries win, and where the files are looked for.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/conf_internal.h"
#include "tests/conf/conf_fixture.h"
#include "tests/support/sandbox.h"
#include "vimu/conf.h"

namespace {

// Writes server, client and user files into the fixture's directories, loads them and checks which
// entries survive and in what order. The path tests call conf_system_path and conf_user_path
// directly, through two helpers that turn path and result code into one comparable string. Tests
// change environment variables freely because the fixture's TearDown restores them. The case of a
// user without a home runs in a child process, as it has to give up root.
struct PrecedenceCase {
  const char* name;
  const char* client;  // null: no client file
  const char* user;    // null: no user file
  const char* key;
  const char* expected;
};

class ConfLoadTest : public ConfTest {};

// User entries end up ahead of the client's in the list, and a lookup takes the first match. An
// empty user value therefore still hides the client's value and leads to the default.
TEST_F(ConfLoadTest, UserFileEntriesWinOverClientFile) {
  const PrecedenceCase cases[] = {
      {"user value wins", "[A]\nk=1\n", "[A]\nk=2\n", "k", "2"},
      {"empty user value gives the default", "[A]\nk=1\n", "[A]\nk=\n", "k", "<default>"},
      {"no user file", "[A]\nk=1\n", nullptr, "k", "1"},
      {"no client file", nullptr, "[A]\nk=2\n", "k", "2"},
      {"sections merge across files (client key)", "[A]\na=1\n", "[A]\nb=2\n", "a", "1"},
      {"sections merge across files (user key)", "[A]\na=1\n", "[A]\nb=2\n", "b", "2"},
      // The client file's open section does not carry over into the user file.
      {"user keys before a header ignored", "[A]\nk=1\n", "k=2\n[A]\n", "k", "1"},
      {"section only in the user file", "[B]\nk=1\n", "[A]\nk=2\n", "k", "2"},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null column writes no file, so the files of the previous row have to go first or they
    // would be loaded again.
    remove_tree(etc_ + "/vimuzoclient.cf");
    remove_tree(home_ + "/.vimuzoclient.cf");
    if (c.client) write_client(c.client);
    if (c.user) write_user(c.user);
    ASSERT_EQ(conf_load(conf_.get(), 0), 0);
    EXPECT_EQ(lookup("A", c.key), c.expected);
  }
}

TEST_F(ConfLoadTest, ServerLoadReadsOnlyTheServerFile) {
  write_server("[S]\nk=server\n");
  write_client("[S]\nk=client\n[C]\nc=1\n");
  write_user("[S]\nk=user\n[U]\nu=1\n");

  ASSERT_EQ(conf_load(conf_.get(), 1), 0);
  // The dump shows the whole object, so a stray [C] or [U] section would be noticed, which a
  // lookup of k alone would miss.
  EXPECT_EQ(dump_conf(*conf_), "[S]k=server|");

  // A reload starts from an empty object.
  ASSERT_EQ(conf_load(conf_.get(), 0), 0);
  EXPECT_EQ(lookup("S", "k"), "user");
  // The client file creates S and then C in front of it. The user file reopens S where it stands,
  // putting its k before the client's, and then adds U at the front.
  EXPECT_EQ(dump_conf(*conf_), "[U]u=1|[C]c=1|[S]k=user|k=client|");
}

TEST_F(ConfLoadTest, MissingFilesLoadAnEmptyObject) {
  // The object is filled first, so that the null section list below proves that a load with no
  // files also empties it.
  write_client("[A]\nk=1\n");
  ASSERT_EQ(conf_load(conf_.get(), 0), 0);
  remove_tree(etc_ + "/vimuzoclient.cf");
  EXPECT_EQ(conf_load(conf_.get(), 0), 0);
  EXPECT_EQ(conf_->sections, nullptr);
  EXPECT_EQ(conf_load(conf_.get(), 1), 0);
  EXPECT_EQ(conf_->sections, nullptr);
}

TEST_F(ConfLoadTest, ClientWithoutHomeLoadsTheClientFile) {
  // Only a process whose user id has no password entry lacks a home.
  if (getuid() != 0) return sandbox::skip_or_fail("needs root to take a user id without an account");
  // Any id will do as long as it has no account, so the search moves up from here until getpwuid
  // finds nothing.
  uid_t lost = 54321;
  while (getpwuid(lost)) ++lost;
  // The child reads the client file without root's rights and must be able to pass through this
  // directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write_client("[A]\nk=1\n");
  unsetenv("HOME");
  unsetenv("LOGNAME");
  unsetenv("USER");

  // setuid cannot be undone, so it happens in a child and the test process stays root. The child
  // reports through a separate exit status for each failed step, and _exit keeps it from returning
  // into the test framework and removing the directory in TearDown.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setuid(lost) != 0) _exit(2);
    char* path = nullptr;
    if (conf_user_path(&path) != 1 || path) _exit(3);
    const char* value = nullptr;
    if (conf_load(conf_.get(), 0) != 0) _exit(4);
    if (conf_get_string(conf_.get(), "A", "k", "", &value) != 0 || strcmp(value, "1") != 0)
      _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status that tells
  // which step failed.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The built path, or "<none>" for 1 and "<no memory>" for -1.
std::string system_path(const char* file_name) {
  char* path = nullptr;
  int result = conf_system_path(file_name, &path);
  std::string built = result == 0 ? path : result > 0 ? "<none>" : "<no memory>";
  free(path);
  return built;
}

std::string user_path() {
  char* path = nullptr;
  int result = conf_user_path(&path);
  std::string built = result == 0 ? path : result > 0 ? "<none>" : "<no memory>";
  free(path);
  return built;
}

TEST_F(ConfLoadTest, SystemDirectoryComesFromVimuconfdir) {
  unsetenv("VIMUCONFDIR");
  EXPECT_EQ(system_path("vimuzoclient.cf"), "/etc/opt/vimuzo/vimuzoclient.cf");
  setenv("VIMUCONFDIR", "", 1);
  EXPECT_EQ(system_path("vimuzoserver.cf"), "/etc/opt/vimuzo/vimuzoserver.cf");
  // No test for a '/' already at the end.
  setenv("VIMUCONFDIR", "/x/", 1);
  EXPECT_EQ(system_path("vimuzoclient.cf"), "/x//vimuzoclient.cf");
  // The directory alone already has CONF_PATH_MAX characters, so no room is left for the file
  // name; the result is a refusal, not a shortened path.
  setenv("VIMUCONFDIR", std::string(CONF_PATH_MAX, 'd').c_str(), 1);
  EXPECT_EQ(system_path("vimuzoclient.cf"), "<none>");
}

struct HomeCase {
  const char* name;
  const char* home;     // null: unset
  const char* logname;  // "<other>": another account's name
  const char* user;
  bool own_entry;  // expect the caller's own password entry, else home + file
};

// A non-empty HOME decides; otherwise the entry of the process's user id does. LOGNAME and USER
// name another account in several rows to show that they have no influence.
TEST_F(ConfLoadTest, HomeDirectoryFromEnvironmentOrOwnPasswordEntry) {
  const passwd* own = getpwuid(getuid());
  ASSERT_NE(own, nullptr);
  // Directory and name are copied at once, because getpwuid returns static storage that the
  // getpwent calls below may overwrite.
  const std::string own_file = std::string(own->pw_dir) + "/.vimuzoclient.cf";
  const std::string own_name = own->pw_name;
  std::string other_name;
  setpwent();
  while (const passwd* entry = getpwent()) {
    if (entry->pw_uid != getuid()) {
      other_name = entry->pw_name;
      break;
    }
  }
  endpwent();
  if (other_name.empty()) VIMU_SKIP("no account other than the caller's");

  const HomeCase cases[] = {
      {"HOME set", "/h", "<other>", nullptr, false},
      {"HOME unset, LOGNAME another user", nullptr, "<other>", nullptr, true},
      {"HOME empty, LOGNAME another user", "", "<other>", "<other>", true},
      {"HOME unset, LOGNAME unset, USER another user", nullptr, nullptr, "<other>", true},
      {"HOME unset, LOGNAME empty, USER the caller", nullptr, "", "<own>", true},
      {"HOME unset, no names", nullptr, nullptr, nullptr, true},
      {"HOME unset, unknown name", nullptr, "no-such-user-here", nullptr, true},
  };
  // Null is handled before the std::string is built, since constructing one from a null pointer is
  // undefined.
  auto set = [&](const char* variable, const char* value) {
    if (!value) {
      unsetenv(variable);
      return;
    }
    std::string v = value;
    if (v == "<other>") v = other_name;
    if (v == "<own>") v = own_name;
    setenv(variable, v.c_str(), 1);
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home);
    set("LOGNAME", c.logname);
    set("USER", c.user);
    // c.home is used just when own_entry is false, so a row with a null home must set own_entry.
    EXPECT_EQ(user_path(), c.own_entry ? own_file : std::string(c.home) + "/.vimuzoclient.cf");
  }
}

}  // namespace
