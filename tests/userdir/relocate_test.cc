// The settings relocation on the real fixed paths, inside the sandbox: a
// settings file of every kind of entry, and the values that must not make
// the daemon place anything outside the user's directory.
#include "userdir/relocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "tests/support/sandbox.h"
#include "tests/userdir/userdir_fixture.h"
#include "vimu/ini.h"

namespace {

// The directory strings end in a slash because the tests build paths by appending a bare name.
// They are initialised in the order written, so a string must stay below the ones it is built
// from.
const std::string SHARE = "/opt/vimuzo/share/";
const std::string ORIGINAL = SHARE + "original/";
const std::string SYSTEMDIC = SHARE + "systemdic/";
const std::string USERS = "/var/opt/vimuzo/users/";
const std::string DIR = USERS + "taro/";
// Planted by PlantedSettingsAndLeftoversAreReplaced, which expects a run to delete a file of this
// name from the user's directory.
const std::string LEFT_BY_COPY = ".vimu-tmp.4242.7.0123456789abcdef";

// Every kind of key, with values that are empty, missing, already in place
// or in each style form; the tenth set is "０" and the keys run to "３０".
const std::string FIXTURE =
    "[全般]\n"
    "システム辞書=general.dic\n"
    "\n"
    "[辞書セット１]\n"
    "名前=標準\n"
    "システム辞書=main.dic\n"
    "ユーザー辞書=user.dic\n"
    "補助辞書１=place.dic\n"
    "補助辞書２=\n"
    "補助辞書４=extra.dic\n"
    "\n"
    "[辞書セット２]\n"
    "システム辞書=main.dic\n"
    "ユーザー辞書=kept.dic\n"
    "補助辞書３=mine.dic\n"
    "\n"
    "[辞書セット０]\n"
    "システム辞書=zero.dic\n"
    "\n"
    "[スタイル]\n"
    "スタイル１=標準,standard,standard.sty\n"
    "スタイル２=roman.sty\n"
    "スタイル３=a,kana.sty\n"
    "スタイル４=a,b,\n"
    "スタイル５=x,y,z,w.sty\n"
    "スタイル６=\n"
    "スタイル１０=ten.sty\n"
    "スタイル３０=kept.sty\n"
    "スタイル３１=never.sty\n";

// FIXTURE as it must read after a run for DIR. A non-empty dictionary value gets the directory in
// front, and so does a style with fewer than two commas: "a,kana.sty" is one file name. Styles
// with two or more commas, empty values, the general section and style 31 stay byte for byte.
const std::string RELOCATED =
    "[全般]\n"
    "システム辞書=general.dic\n"
    "\n"
    "[辞書セット１]\n"
    "名前=標準\n"
    "システム辞書=" + DIR + "main.dic\n"
    "ユーザー辞書=" + DIR + "user.dic\n"
    "補助辞書１=" + DIR + "place.dic\n"
    "補助辞書２=\n"
    "補助辞書４=" + DIR + "extra.dic\n"
    "\n"
    "[辞書セット２]\n"
    "システム辞書=" + DIR + "main.dic\n"
    "ユーザー辞書=" + DIR + "kept.dic\n"
    "補助辞書３=" + DIR + "mine.dic\n"
    "\n"
    "[辞書セット０]\n"
    "システム辞書=" + DIR + "zero.dic\n"
    "\n"
    "[スタイル]\n"
    "スタイル１=標準,standard,standard.sty\n"
    "スタイル２=" + DIR + "roman.sty\n"
    "スタイル３=" + DIR + "a,kana.sty\n"
    "スタイル４=a,b,\n"
    "スタイル５=x,y,z,w.sty\n"
    "スタイル６=\n"
    "スタイル１０=" + DIR + "ten.sty\n"
    "スタイル３０=" + DIR + "kept.sty\n"
    "スタイル３１=never.sty\n";

// Files the user had before; none of them may change.
const std::vector<std::pair<std::string, std::string>> KEPT = {
    {"kept.dic", "the user's own words\n"}, {"kept.sty", "the user's own style\n"},
    {"mine.dic", "a dictionary of the user's\n"}};

// Uses lstat, so a symbolic link gives its own inode and not its target's; 0 stands for a path
// that cannot be examined.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs each test on the fixed paths with a fresh original settings file, its source files and an
// empty directory for taro. Tests that need another original overwrite vimuzo.aen before they call
// settings_relocate.
class RelocateTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    SavedGlobals::set(users_dir, USERS);
    SavedGlobals::set(original_dir, ORIGINAL);
    SavedGlobals::set(systemdic_dir, SYSTEMDIC);
    ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", FIXTURE, 0644));
    // Each file's contents carry its own name, so a copy from the wrong source shows. w.sty and
    // never.sty exist only to be left out: were they missing, their absence from the user's
    // directory would prove nothing.
    for (const char* name :
         {"user.dic", "kept.dic", "kept.sty", "ten.sty", "z,w.sty", "w.sty", "never.sty"}) {
      ASSERT_TRUE(write_file(ORIGINAL + name, std::string("original ") + name + "\n", 0644));
    }
    ASSERT_TRUE(write_file(SYSTEMDIC + "zero.dic", "zero\n", 0644));
    ASSERT_TRUE(make_dirs(DIR, 0700));
  }

  // Mode 0644 differs from the 0600 expected of placed files, so a changed mode shows as well as
  // changed contents.
  void plant_kept_files() {
    for (const auto& [name, contents] : KEPT) ASSERT_TRUE(write_file(DIR + name, contents, 0644));
  }

  std::string settings() const { return read_file(DIR + "vimuzo.aen"); }

  // Constructed before SetUp changes the globals, so it holds the earlier values and puts them
  // back when the test object is destroyed.
  SavedGlobals saved_;
};

TEST_F(RelocateTest, EveryEntryPointsIntoTheUserDirectory) {
  plant_kept_files();
  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  EXPECT_EQ(settings(), RELOCATED);
  EXPECT_EQ(path_mode(DIR + "vimuzo.aen"), 0600);

  // System and auxiliary dictionaries are placed as symbolic links into SYSTEMDIC, while the user
  // dictionary and the styles below are separate copies with mode 0600.
  for (const char* name : {"main.dic", "place.dic", "zero.dic", "extra.dic"}) {
    EXPECT_EQ(link_contents(DIR + name), SYSTEMDIC + name) << name;
  }
  // For a style with two or more commas the file is what follows the second comma: "x,y,z,w.sty"
  // places "z,w.sty", although the value itself is not rewritten.
  for (const char* name :
       {"user.dic", "standard.sty", "roman.sty", "a,kana.sty", "z,w.sty", "ten.sty"}) {
    EXPECT_TRUE(is_regular(DIR + name)) << name;
    EXPECT_EQ(read_file(DIR + name), read_file(ORIGINAL + name)) << name;
    EXPECT_EQ(path_mode(DIR + name), 0600) << name;
  }
  for (const auto& [name, contents] : KEPT) {
    EXPECT_EQ(read_file(DIR + name), contents) << name;
    EXPECT_EQ(path_mode(DIR + name), 0644) << name;
  }
  // Nothing else: no style rest cut at its last comma, no key beyond the
  // thirtieth, no entry of another section, no work or temporary file.
  EXPECT_EQ(list_dir(DIR),
            "a,kana.sty extra.dic kept.dic kept.sty main.dic mine.dic place.dic roman.sty "
            "standard.sty ten.sty user.dic vimuzo.aen z,w.sty zero.dic");
}

// The relocation as it was made before it worked in memory: every entry
// read from the settings file and written back by a rewrite of the whole
// file, through the file forms of the settings access. whole is false when
// a write-back failed.
struct PerKeyRewrite {
  bool whole = true;
  std::string bytes;
};

// Gives the expected bytes for the in-memory relocation. It works on a scratch file outside the
// users' directories and overwrites it at each call, so one case leaves nothing for the next.
PerKeyRewrite rewrite_per_key(const std::string& original, const std::string& dir) {
  const std::string path = "/var/opt/per-key-rewrite.aen";
  PerKeyRewrite out;
  if (!write_file(path, original)) return {false, "cannot write " + path};
  auto relocate = [&](const std::string& section, const std::string& key, bool style) {
    char value[4096];
    ini_get_string_conv(to_euc(section).c_str(), to_euc(key).c_str(), "", value, sizeof value,
                        path.c_str());
    // A missing key reads as the empty default, just like an empty value, and neither is written
    // back; otherwise the rewrite would add keys the original does not have.
    if (value[0] == '\0') return;
    const char* comma = strchr(value, ',');
    // Two commas mark the three-part style form, even when the last part is empty as in "a,b,".
    // One comma is part of a file name and does not stop the rewrite.
    if (style && comma != nullptr && strchr(comma + 1, ',') != nullptr) return;
    std::string joined = dir + value;
    // A joined value must fit in 4096 bytes with its terminator: 4095 bytes are written back, 4096
    // leave the entry as it was.
    if (joined.size() >= 4096) return;
    // The write stands left of the && so that it still runs after an earlier failure, while whole,
    // once false, stays false.
    out.whole = ini_set_string_conv(to_euc(section).c_str(), to_euc(key).c_str(), joined.c_str(),
                                    path.c_str()) == 1 && out.whole;
  };
  const char* wide[] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
  // Set 10 gives index 0 and so the section ending in "０"; sets 1 to 9 use their own digit.
  for (int set = 1; set <= 10; ++set) {
    const std::string section = std::string("辞書セット") + wide[set % 10];
    for (const char* key : {"システム辞書", "ユーザー辞書"}) relocate(section, key, false);
    for (int aux = 1; aux <= 4; ++aux) relocate(section, std::string("補助辞書") + wide[aux], false);
  }
  for (int style = 1; style <= 30; ++style) {
    // Numbers from 10 up are two wide digits, so 30 becomes wide[3] followed by wide[0], "３０".
    std::string number = style < 10 ? wide[style] : std::string(wide[style / 10]) + wide[style % 10];
    relocate("スタイル", "スタイル" + number, true);
  }
  out.bytes = read_file(path);
  return out;
}

// Steps over both bytes after an insertion: a line feed found at 3 moves to 4, and the search goes
// on from 5. A step of one would find the same line feed again and never end.
std::string crlf(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
  return text;
}

TEST_F(RelocateTest, InMemoryRelocationGivesThePerKeyRewritesBytes) {
  // Long enough to go past a 2048-byte line, yet with the directory in front still below the
  // 4096-byte limit of rewrite_per_key.
  const std::string long_value(3000, 'v');
  // Each case has its own user name, so its directory starts without a settings file; the check
  // for no file after a failure depends on that.
  const struct {
    const char* what;
    std::string original;
    std::string user;  // the directory is USERS + user + "/"
  } cases[] = {
      {"the sample settings file",
       read_file(std::string(VIMU_SOURCE_DIR) + "/dist/share/original/vimuzo.aen"), "sample"},
      {"every kind of entry", FIXTURE, "kinds"},
      {"carriage returns", crlf(FIXTURE), "crlf"},
      {"long lines",
       "[辞書セット１]\n" + std::string(2046, '-') + "システム辞書=cut.dic\n"
       "システム辞書=" + long_value + "\nユーザー辞書=user.dic\n"
       "[スタイル]\nスタイル１=a,b," + long_value + "\nスタイル２=" + long_value + "\n",
       "long"},
      {"missing keys and sections", "[スタイル]\nスタイル２=roman.sty\n", "missing"},
      {"an empty file", "", "empty"},
      {"no final line feed", "[辞書セット１]\nシステム辞書=main.dic", "unended"},
      {"a short last piece", "[辞書セット３]\nユーザー辞書=u.dic\nz", "short"},
      {"a section twice", "[辞書セット１]\n名前=a\n[辞書セット１]\nシステム辞書=second.dic\n",
       "twice"},
      {"a directory that does not convert", FIXTURE, "\xe5\xa4\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = USERS + c.user + "/";
    ASSERT_TRUE(make_dirs(dir, 0700));
    ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", c.original, 0644));
    PerKeyRewrite expected = rewrite_per_key(c.original, dir);
    ResultCode result = settings_relocate(c.user.c_str(), dir.c_str());
    // The per-key rewrite decides which outcome is right. If even one of its write-backs failed,
    // the relocation must fail as a whole and leave no settings file, not a partly rewritten one.
    if (expected.whole) {
      EXPECT_EQ(result, MNG_OK);
      EXPECT_TRUE(expected.bytes == read_file(dir + "vimuzo.aen")) << "relocated:\n"
                                                                     << read_file(dir + "vimuzo.aen");
    } else {
      EXPECT_EQ(result, MNG_ERR_DIR);
      EXPECT_FALSE(path_exists(dir + "vimuzo.aen"));
    }
  }
}

TEST_F(RelocateTest, RunningAgainStartsOverAndKeepsWhatIsInPlace) {
  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  ASSERT_TRUE(write_file(DIR + "user.dic", "learned words\n", 0600));
  // The inode tells a link left in place from one removed and made again, which would have the
  // same contents.
  ino_t main_link = inode_of(DIR + "main.dic");
  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  EXPECT_EQ(settings(), RELOCATED);  // each value joined with the directory once
  EXPECT_EQ(read_file(DIR + "user.dic"), "learned words\n");
  EXPECT_EQ(inode_of(DIR + "main.dic"), main_link);
}

// The first value has two commas and is not rewritten, but its 3000-byte file name must still come
// through uncut.
TEST_F(RelocateTest, StyleValueLongerThanALineIsKeptWhole) {
  const std::string fixture =
      "[スタイル]\nスタイル１=a,b," + std::string(3000, 'r') + ".sty\nスタイル２=c.sty\n";
  ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", fixture));
  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  std::string expected = fixture;
  // Replacing zero characters inserts the directory in front of the second style's value.
  expected.replace(expected.find("c.sty"), 0, DIR);
  EXPECT_EQ(settings(), expected);
}

TEST_F(RelocateTest, PlantedSettingsAndLeftoversAreReplaced) {
  Victim victim;
  ASSERT_TRUE(victim.make("/var/opt/outside"));
  // Writing through this link would change the victim, so the run has to put a regular file in the
  // link's place.
  ASSERT_EQ(symlink(victim.path.c_str(), (DIR + "vimuzo.aen").c_str()), 0);
  ASSERT_TRUE(write_file(DIR + LEFT_BY_COPY, "[辞書セット１]\nシステム辞書=stale.dic\n", 0644));
  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  EXPECT_TRUE(is_regular(DIR + "vimuzo.aen"));
  EXPECT_EQ(settings(), RELOCATED);
  EXPECT_FALSE(path_exists(DIR + LEFT_BY_COPY));
  EXPECT_FALSE(path_exists(DIR + "stale.dic"));
  victim.expect_untouched();
}

TEST_F(RelocateTest, ValuesNamingPathsElsewherePlaceNothing) {
  Victim victim;
  ASSERT_TRUE(victim.make("/var/opt/outside"));
  // Sources exist for every escape, so only the name check stops a copy.
  ASSERT_TRUE(make_dirs(ORIGINAL + "sub"));
  ASSERT_TRUE(write_file(ORIGINAL + "sub/x.dic", "x\n"));
  ASSERT_TRUE(write_file(SHARE + "escape.sty", "escape\n"));
  ASSERT_TRUE(write_file("/opt/escape2.sty", "escape2\n"));
  // With this link in place, "sub/x.dic" has no dots to give it away but would land in
  // /var/opt/outside.
  ASSERT_EQ(symlink("/var/opt/outside", (DIR + "sub").c_str()), 0);
  // From DIR, three steps up reach /var/opt, so the first value aims at /var/opt/escape-link.dic.
  // From ORIGINAL the same three steps reach /opt, where escape2.sty was put as a source.
  const std::string fixture =
      "[辞書セット１]\n"
      "システム辞書=../../../escape-link.dic\n"
      "ユーザー辞書=sub/x.dic\n"
      "補助辞書１=../../../outside/victim\n"
      "補助辞書２=/var/opt/outside/absolute.dic\n"
      "[スタイル]\n"
      "スタイル１=../escape.sty\n"
      "スタイル２=a,b,../../../escape2.sty\n"
      "スタイル３=..\n";
  ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", fixture));

  ASSERT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  // The values are still rewritten; only the placing is refused.
  EXPECT_EQ(settings(),
            "[辞書セット１]\n"
            "システム辞書=" + DIR + "../../../escape-link.dic\n"
            "ユーザー辞書=" + DIR + "sub/x.dic\n"
            "補助辞書１=" + DIR + "../../../outside/victim\n"
            "補助辞書２=" + DIR + "/var/opt/outside/absolute.dic\n"
            "[スタイル]\n"
            "スタイル１=" + DIR + "../escape.sty\n"
            "スタイル２=a,b,../../../escape2.sty\n"
            "スタイル３=" + DIR + "..\n");
  // Where the links and copies would have landed had the names been followed from DIR, or taken as
  // an absolute path.
  for (const char* outside : {"/var/opt/escape-link.dic", "/var/opt/outside/x.dic",
                              "/var/opt/outside/absolute.dic", "/var/opt/vimuzo/users/escape.sty",
                              "/var/opt/escape2.sty"}) {
    EXPECT_FALSE(path_exists(outside)) << outside;
  }
  victim.expect_untouched();
  EXPECT_EQ(list_dir("/var/opt/outside"), "victim");
  EXPECT_EQ(list_dir(DIR), "sub vimuzo.aen");
}

TEST_F(RelocateTest, FailuresLeaveNoSettingsFile) {
  EXPECT_EQ(settings_relocate(nullptr, DIR.c_str()), MNG_ERR_PARAM);
  EXPECT_EQ(settings_relocate("taro", nullptr), MNG_ERR_PARAM);

  const std::string file_dir = USERS + "file";
  ASSERT_TRUE(write_file(file_dir, "a file\n"));
  EXPECT_EQ(settings_relocate("file", (file_dir + "/").c_str()), MNG_ERR_DIR);
  // The same path without the final slash must give the same error.
  EXPECT_EQ(settings_relocate("file", file_dir.c_str()), MNG_ERR_DIR);
  EXPECT_EQ(read_file(file_dir), "a file\n");

  ASSERT_EQ(unlink((ORIGINAL + "vimuzo.aen").c_str()), 0);
  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_ERR_DIR);
  EXPECT_EQ(list_dir(DIR), "");
  // An original that is not a regular file is not copied either.
  ASSERT_EQ(mkfifo((ORIGINAL + "vimuzo.aen").c_str(), 0644), 0);
  // Opening a FIFO for reading can block until a writer comes, so the guard covers a run that
  // would wait on it.
  HangGuard guard;
  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_ERR_DIR);
  EXPECT_EQ(list_dir(DIR), "");
}

// The original is read whole or not at all: one byte past the bound is a
// failure, not a settings file cut short.
TEST_F(RelocateTest, AnOriginalPastTheBoundIsRefusedNotCut) {
  const std::string head = "[全般]\nシステム辞書=general.dic\n";
  // Padded with line feeds to exactly SETTINGS_FILE_MAX bytes. The general section is not
  // relocated, so the result must equal the input.
  std::string at_bound = head + std::string(SETTINGS_FILE_MAX - head.size(), '\n');
  ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", at_bound, 0644));
  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing both texts.
  EXPECT_TRUE(settings() == at_bound) << "settings file of " << settings().size() << " bytes";

  ASSERT_TRUE(write_file(ORIGINAL + "vimuzo.aen", at_bound + "\n", 0644));
  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_ERR_DIR);
  EXPECT_TRUE(settings() == at_bound) << "the settings file in place was changed";
}

// A missing default directory is made afresh; a stored directory the
// daemon cannot see (gone, or hidden from it) is an error, and nothing is
// written anywhere else.
TEST_F(RelocateTest, OnlyAMissingDefaultDirectoryIsMadeAfresh) {
  ASSERT_EQ(rmdir(DIR.c_str()), 0);
  // Neither is taro's default directory: the first has another parent, the second another user's
  // name. Finding DIR still absent shows that the default was not made in their stead.
  for (const std::string gone : {"/var/opt/vimuzo/gone/taro/", "/var/opt/vimuzo/users/jiro/"}) {
    EXPECT_EQ(settings_relocate("taro", gone.c_str()), MNG_ERR_DIR) << gone;
    EXPECT_FALSE(path_exists(gone)) << gone;
    EXPECT_FALSE(path_exists(DIR)) << gone;
  }

  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_OK);
  // The default directory as its creation leaves it, not relocated.
  EXPECT_EQ(path_mode(DIR), 0700);
  EXPECT_EQ(settings(), FIXTURE);
  EXPECT_EQ(link_contents(DIR + "main.dic"), SYSTEMDIC + "main.dic");

  // The creation's own result is the relocation's.
  remove_tree(DIR);
  // Without the originals the creation fails, and its MNG_ERR_FILE must come through instead of
  // the MNG_ERR_DIR that the relocation's own failures give.
  remove_tree(ORIGINAL);
  EXPECT_EQ(settings_relocate("taro", DIR.c_str()), MNG_ERR_FILE);
}

TEST_F(RelocateTest, EverythingMadeBelongsToTheUserOrNobody) {
  if (!sandbox::real_root()) return sandbox::skip_or_fail("changing owners needs the host's root");
  sandbox::set_accounts("root:x:0:0::/:/bin/sh\ntaro:x:1234:1235::/:/bin/false\n",
                        "root:x:0:\ntaro:x:1235:\n");
  // hanako has no account in the list above, so her files must get this owner. The uids and gids
  // all differ, so a mix-up of the two shows.
  default_owner = {4321, 4322};
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
  } users[] = {{"taro", 1234, 1235}, {"hanako", 4321, 4322}};
  for (const auto& user : users) {
    const std::string dir = USERS + user.name + "/";
    ASSERT_TRUE(make_dirs(dir, 0700));
    ASSERT_TRUE(write_file(dir + "kept.dic", "kept\n", 0600));
    ASSERT_EQ(settings_relocate(user.name, dir.c_str()), MNG_OK) << user.name;
    for (const char* made : {"vimuzo.aen", "main.dic", "user.dic", "roman.sty", "standard.sty"}) {
      struct stat st;
      // lstat looks at the link main.dic itself, so its own owner is checked and not that of the
      // system dictionary.
      ASSERT_EQ(lstat((dir + made).c_str(), &st), 0) << user.name << " " << made;
      EXPECT_EQ(st.st_uid, user.uid) << user.name << " " << made;
      EXPECT_EQ(st.st_gid, user.gid) << user.name << " " << made;
    }
    EXPECT_EQ(path_mode(dir + "vimuzo.aen"), 0600);
    struct stat kept;
    ASSERT_EQ(lstat((dir + "kept.dic").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_uid, 0u) << "a file already in place is not given away";
  }
}

}  // namespace
