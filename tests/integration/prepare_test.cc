// The prepare request over the socket with the real daemon: the reply byte
// for byte, the settings file relocated from the shipped sample when it is
// missing or unreadable, and planted entries in the user directory.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "tests/userdir/userdir_fixture.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string USERS = "/var/opt/vimuzo/users/";
const std::string USERINFO = "/var/opt/vimuzo/system/vimuuserinfo.dat";
const std::string PATHINFO = "/var/opt/vimuzo/system/vimuuserpathinfo.dat";
const std::string ORIGINAL = "/opt/vimuzo/share/original/";
const std::string SYSTEMDIC = "/opt/vimuzo/share/systemdic/";
const std::string OUTSIDE = "/var/opt/outside";

std::string le32(int32_t v) {
  unsigned char b[4];
  put_le32(v, b);
  return std::string(reinterpret_cast<char*>(b), 4);
}

Bytes add(const std::string& name) {
  return exchange(frame(REQ_ADD_USER, getpid(), z(name) + z("")), SOCKET);
}

Bytes prepare(const std::string& name) {
  return exchange(frame(REQ_PREPARE_USER, getpid(), z(name)), SOCKET);
}

int32_t result_of(const Bytes& reply) { return le32_at(reply, 1); }

std::string reply_of(ResultCode result, const std::string& name, const std::string& dir) {
  return "c" + le32(result) + z(name) + z(dir);
}

// The shipped sample as a relocation into dir leaves it.
std::string relocated_sample(const std::string& dir) {
  std::string text = read_file(ORIGINAL + "vimuzo.aen");
  for (const char* line : {"システム辞書=main.dic\n", "ユーザー辞書=user.dic\n",
                           "ユーザー辞書=user2.dic\n", "補助辞書１=place.dic\n",
                           "スタイル２=roman.sty\n", "スタイル３=a,kana.sty\n"}) {
    std::string old_line = line;
    size_t value = old_line.find('=') + 1;
    size_t at = text.find(old_line);
    EXPECT_NE(at, std::string::npos) << "the sample has changed: " << line;
    for (; at != std::string::npos; at = text.find(old_line, at + old_line.size())) {
      text.insert(at + value, dir);
    }
  }
  return text;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PrepareTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    ASSERT_TRUE(victim_.make(OUTSIDE));
    sandbox::start_serving();
  }

  void expect_victim_untouched() {
    victim_.expect_untouched();
    EXPECT_EQ(list_dir(OUTSIDE), "victim");
  }

  Victim victim_;
};

TEST_F(PrepareTest, PresentSettingsAreLeftAndMissingOnesRelocated) {
  const std::string dir = USERS + "taro/";
  const std::string settings = dir + "vimuzo.aen";
  const std::string taro_ok = reply_of(MNG_OK, "taro", dir);
  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  ino_t added = inode_of(settings);

  Bytes reply = prepare("taro");
  EXPECT_EQ(reply.size(), 38u);
  EXPECT_EQ(as_string(reply), taro_ok);
  EXPECT_EQ(read_file(settings), read_file(ORIGINAL + "vimuzo.aen"));
  EXPECT_EQ(inode_of(settings), added);

  for (const char* name : {"vimuzo.aen", "main.dic", "user.dic", "roman.sty"}) {
    ASSERT_EQ(unlink((dir + name).c_str()), 0) << name;
  }
  EXPECT_EQ(as_string(prepare("taro")), taro_ok);
  EXPECT_EQ(read_file(settings), relocated_sample(dir));
  EXPECT_EQ(path_mode(settings), 0600);
  EXPECT_EQ(link_contents(dir + "main.dic"), SYSTEMDIC + "main.dic");
  for (const char* name : {"user.dic", "roman.sty"}) {
    EXPECT_TRUE(is_regular(dir + name)) << name;
    EXPECT_EQ(read_file(dir + name), read_file(ORIGINAL + name)) << name;
    EXPECT_EQ(path_mode(dir + name), 0600) << name;
  }
  EXPECT_EQ(list_dir(dir),
            "a,kana.sty main.dic place.dic roman.sty standard.sty user.dic user2.dic vimuzo.aen");

  // Now present: a further prepare changes nothing.
  ino_t relocated = inode_of(settings);
  EXPECT_EQ(as_string(prepare("taro")), taro_ok);
  EXPECT_EQ(read_file(settings), relocated_sample(dir));
  EXPECT_EQ(inode_of(settings), relocated);
}

TEST_F(PrepareTest, UnreadableSettingsFileCountsAsMissing) {
  enum Plant { FIFO, LINK_TO_VICTIM, DANGLING_LINK, DIRECTORY };
  const struct {
    const char* user;
    Plant plant;
    ResultCode result;
  } cases[] = {{"fifo", FIFO, MNG_OK},
               {"link", LINK_TO_VICTIM, MNG_OK},
               {"dangling", DANGLING_LINK, MNG_OK},
               {"directory", DIRECTORY, MNG_ERR_DIR}};
  for (const auto& c : cases) {
    // A daemon or a read that waits on the FIFO would otherwise hang here.
    HangGuard guard(std::string("the prepare of ") + c.user, 20);
    const std::string dir = USERS + c.user + "/";
    const std::string settings = dir + "vimuzo.aen";
    ASSERT_EQ(result_of(add(c.user)), MNG_OK) << c.user;
    ASSERT_EQ(unlink(settings.c_str()), 0);
    const char* at = settings.c_str();
    int planted = c.plant == FIFO             ? mkfifo(at, 0600)
                  : c.plant == LINK_TO_VICTIM ? symlink(victim_.path.c_str(), at)
                  : c.plant == DANGLING_LINK  ? symlink((OUTSIDE + "/made").c_str(), at)
                                              : mkdir(at, 0700);
    ASSERT_EQ(planted, 0) << c.user;

    EXPECT_EQ(as_string(prepare(c.user)), reply_of(c.result, c.user, dir)) << c.user;
    if (c.result == MNG_OK) {
      EXPECT_TRUE(is_regular(settings)) << c.user;
      EXPECT_EQ(read_file(settings), relocated_sample(dir)) << c.user;
    }
    expect_victim_untouched();
  }
}

TEST_F(PrepareTest, PlantedDictionariesAndStylesAreNeitherFollowedNorOpened) {
  const std::string dir = USERS + "taro/";
  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  for (const char* name : {"vimuzo.aen", "user.dic", "user2.dic", "place.dic", "roman.sty",
                           "a,kana.sty", "standard.sty"}) {
    ASSERT_EQ(unlink((dir + name).c_str()), 0) << name;
  }
  // Present (a link to an outside file, a FIFO, a hard link): left alone.
  ASSERT_EQ(symlink(victim_.path.c_str(), (dir + "user.dic").c_str()), 0);
  ASSERT_EQ(symlink(victim_.path.c_str(), (dir + "place.dic").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "roman.sty").c_str(), 0600), 0);
  ASSERT_EQ(link(victim_.path.c_str(), (dir + "standard.sty").c_str()), 0);
  // Absent (dangling links): replaced by copies, never written through.
  ASSERT_EQ(symlink((OUTSIDE + "/made.dic").c_str(), (dir + "user2.dic").c_str()), 0);
  ASSERT_EQ(symlink((OUTSIDE + "/made.sty").c_str(), (dir + "a,kana.sty").c_str()), 0);

  EXPECT_EQ(as_string(prepare("taro")), reply_of(MNG_OK, "taro", dir));
  EXPECT_EQ(read_file(dir + "vimuzo.aen"), relocated_sample(dir));
  expect_victim_untouched();
  EXPECT_EQ(link_contents(dir + "user.dic"), victim_.path);
  EXPECT_EQ(link_contents(dir + "place.dic"), victim_.path);
  struct stat st;
  ASSERT_EQ(lstat((dir + "roman.sty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const char* name : {"user2.dic", "a,kana.sty"}) {
    EXPECT_TRUE(is_regular(dir + name)) << name;
    EXPECT_EQ(read_file(dir + name), read_file(ORIGINAL + name)) << name;
    EXPECT_EQ(path_mode(dir + name), 0600) << name;
  }
}

TEST_F(PrepareTest, RefusedRequestsCarryNoDirectory) {
  EXPECT_EQ(as_string(prepare("jiro")), reply_of(MNG_ERR_NOUSER, "jiro", ""));
  EXPECT_FALSE(path_exists(USERS + "jiro"));

  Bytes empty = prepare("");
  EXPECT_EQ(empty.size(), 7u);
  EXPECT_EQ(as_string(empty), std::string("c\x9C\xFF\xFF\xFF\0\0", 7));

  // A stored directory too long for the reply: refused before any relocation.
  std::string deep = "/var/opt/deep/";
  for (int i = 0; i < 11; ++i) deep += std::string(200, 'd') + "/";
  ASSERT_TRUE(make_dirs(deep, 0700));
  PathInfoFileBuilder paths;
  paths.add(deep);
  ASSERT_TRUE(write_file(PATHINFO, paths.build(), 0600));
  UserInfoFileBuilder users;
  users.add("taro", paths.position(deep));
  ASSERT_TRUE(write_file(USERINFO, users.build(), 0600));
  EXPECT_EQ(as_string(prepare("taro")), reply_of(MNG_ERR_RANGE, "taro", ""));
  EXPECT_EQ(list_dir(deep), "");

  // The longest names a request can hold: the reply stays whole and within
  // its 2048 bytes, the name left out when it would not fit with the
  // directory string's NUL.
  const std::string fits(2041, 'f'), too_long(2042, 't');
  Bytes reply = prepare(fits);
  EXPECT_EQ(reply.size(), 2048u);
  EXPECT_EQ(as_string(reply), reply_of(MNG_ERR_NOUSER, fits, ""));
  EXPECT_EQ(as_string(prepare(too_long)), reply_of(MNG_ERR_NOUSER, "", ""));
}

TEST_F(PrepareTest, MissingDirectoryIsMadeAfresh) {
  const std::string dir = USERS + "taro/";
  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  remove_tree(dir);
  EXPECT_EQ(as_string(prepare("taro")), reply_of(MNG_OK, "taro", dir));
  EXPECT_EQ(path_mode(dir), 0700);
  // As the creation leaves it: a copy of the original, not relocated.
  EXPECT_EQ(read_file(dir + "vimuzo.aen"), read_file(ORIGINAL + "vimuzo.aen"));
  EXPECT_EQ(link_contents(dir + "main.dic"), SYSTEMDIC + "main.dic");
}

// A stored directory the daemon may not write into: one it cannot see
// (gone, or hidden from it), one of the service's own, or another user's.
// The prepare fails, names the stored directory, and writes nowhere.
TEST_F(PrepareTest, StoredDirectoriesItMayNotWriteIntoAreLeftAlone) {
  ASSERT_EQ(result_of(add("jiro")), MNG_OK);
  ASSERT_EQ(unlink((USERS + "jiro/vimuzo.aen").c_str()), 0);
  ASSERT_TRUE(make_dirs("/var/opt/stored/taro", 0700));
  const struct {
    std::string stored;
    ResultCode result;
  } cases[] = {
      {"/home/taro/.vimuzo/", MNG_ERR_DIR},
      {"/var/opt/vimuzo/system/", MNG_ERR_DIR},
      {"/var/opt/vimuzo/users/", MNG_ERR_DIR},
      {"/var/opt/vimuzo/", MNG_ERR_DIR},
      {"/var/opt/vimuzo/users/jiro/", MNG_ERR_DIR},
      {"/var/opt/vimuzo/users//jiro/", MNG_ERR_DIR},
      {"/var/opt/stored/taro/", MNG_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    PathInfoFileBuilder paths;
    paths.add(c.stored);
    ASSERT_TRUE(write_file(PATHINFO, paths.build(), 0600));
    ASSERT_TRUE(write_file(USERINFO,
                           UserInfoFileBuilder().add("taro", paths.position(c.stored)).add("jiro").build(),
                           0600));
    const std::string system = list_dir("/var/opt/vimuzo/system");
    const std::string users = list_dir(USERS);
    const std::string jiro = list_dir(USERS + "jiro");

    EXPECT_EQ(as_string(prepare("taro")), reply_of(c.result, "taro", c.stored));
    EXPECT_EQ(list_dir("/var/opt/vimuzo/system"), system);
    EXPECT_EQ(list_dir(USERS), users);
    EXPECT_EQ(list_dir(USERS + "jiro"), jiro);
    EXPECT_FALSE(path_exists("/home/taro"));
    EXPECT_EQ(path_exists("/var/opt/stored/taro/vimuzo.aen"), c.result == MNG_OK);
  }
}

}  // namespace

namespace {

// A directory whose bytes the settings file's UTF-8 cannot hold (they do
// not convert from the internal charset without a replacement) would give
// a settings file naming dictionaries no reader reaches: prepare refuses
// it and writes nothing. A name in the internal charset itself converts.
TEST_F(PrepareTest, DirectoryTheSettingsFileCannotHoldIsRefusedAndNothingIsWritten) {
  const std::string refused[] = {"\xff", "a\xff" "b", "\xff\xfe", "太郎", "さくら", "テスト"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    ASSERT_EQ(result_of(add(name)), MNG_OK);
    const std::string dir = USERS + name + "/";
    ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
    ASSERT_EQ(unlink((dir + "main.dic").c_str()), 0);
    const std::string before = list_dir(dir);
    Bytes reply = prepare(name);
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(result_of(reply), MNG_ERR_DIRNAME) << mng_result_name(result_of(reply));
    EXPECT_FALSE(path_exists(dir + "vimuzo.aen"));
    EXPECT_EQ(list_dir(dir), before);
  }
  const std::string euc_jp = "\xC2\xC0\xCF\xBA";  // 太郎 in EUC-JP
  ASSERT_EQ(result_of(add(euc_jp)), MNG_OK);
  ASSERT_EQ(unlink((USERS + euc_jp + "/vimuzo.aen").c_str()), 0);
  EXPECT_EQ(result_of(prepare(euc_jp)), MNG_OK);
  EXPECT_TRUE(is_regular(USERS + euc_jp + "/vimuzo.aen"));
  EXPECT_NE(read_file(USERS + euc_jp + "/vimuzo.aen").find("/var/opt/vimuzo/users/太郎/main.dic"), std::string::npos);
}

}  // namespace
