// First-time set-up on a temporary tree: what it creates, with which bytes
// and modes, and that nothing present is ever replaced.
#include "tools/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "userdb/check.h"
#include "userdb/header.h"

namespace {

// Fixture that gives each test its own temporary tree and points paths_ into it, so cmd_setup
// works there and not on the real system directories.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    // The directories end in a slash because names are appended to them directly, as userinfo()
    // does.
    paths_ = {root_ + "/var/opt/vimuzo/system/", "vimuuserinfo.dat", root_ + "/opt/vimuzo/share/",
              root_ + "/samples/", root_ + "/var/opt/vimuzo/users/"};
    ASSERT_TRUE(make_dirs(root_ + "/samples/original"));
    ASSERT_TRUE(make_dirs(root_ + "/samples/systemdic"));
    ASSERT_TRUE(write_file(root_ + "/samples/original/vimuzo.aen", "[dic]\nmain=main.dic\n"));
    // Well over 64 KiB, so a copy that stopped after one buffer would leave a shorter file than
    // the first test expects.
    ASSERT_TRUE(write_file(root_ + "/samples/original/user.dic", std::string(200000, 'u')));
    ASSERT_TRUE(write_file(root_ + "/samples/systemdic/main.dic", "system dictionary"));
    // Not samples: only regular files are copied.
    ASSERT_TRUE(make_dirs(root_ + "/samples/original/subdir"));
    ASSERT_EQ(symlink("/etc/passwd", (root_ + "/samples/original/link.dic").c_str()), 0);
    // The modes must not depend on the caller's mask.
    saved_mask_ = umask(077);
  }
  // The mask belongs to the whole process: left at 077, it would strip the group and other bits
  // from files that later tests in this program create.
  void TearDown() override {
    umask(saved_mask_);
    remove_tree(root_);
  }

  // The output is replaced, not appended to, so after a second call it holds just that call's
  // messages, standard output before standard error.
  int run(std::string* output) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = cmd_setup(paths_);
    *output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return status;
  }
  std::string userinfo() const { return paths_.system_dir + paths_.userinfo_name; }

  // Every entry under the tree with its mode and contents.
  std::string snapshot(const std::string& dir) const {
    std::string all;
    for (const auto& name : split(list_dir(dir))) {
      std::string path = dir + "/" + name;
      struct stat st;
      lstat(path.c_str(), &st);
      // The nanoseconds of the modification time show a rewrite even when the bytes are the same;
      // on a directory they also show an entry that was made and removed again.
      all += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_nsec);
      all += S_ISDIR(st.st_mode) ? "\n" + snapshot(path) : " " + read_file(path) + "\n";
    }
    return all;
  }
  // Splits at single spaces: "user.dic vimuzo.aen" is cut at 8 and goes on from 9. An empty string
  // gives no names.
  static std::vector<std::string> split(const std::string& names) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < names.size()) {
      size_t space = names.find(' ', at);
      if (space == std::string::npos) space = names.size();
      out.push_back(names.substr(at, space - at));
      at = space + 1;
    }
    return out;
  }

  std::string root_;
  SetupPaths paths_;
  mode_t saved_mask_ = 0;
};

TEST_F(SetupTest, FirstRunMakesTheSystemDirectoryDatabaseAndSamples) {
  std::string output;
  ASSERT_EQ(run(&output), 0) << output;

  for (const char* dir : {"/var/opt", "/var/opt/vimuzo", "/var/opt/vimuzo/system", "/var/opt/vimuzo/users",
                          "/opt/vimuzo/share/original",
                          "/opt/vimuzo/share/systemdic"}) {
    EXPECT_EQ(path_mode(root_ + dir), 0755) << dir;
  }
  // The length is given because the literal contains NULs: 28 bytes of signature, the last one
  // NUL, then version 0x00020000 with its most significant byte first.
  std::string expected = std::string("VIMU-Server User-Info      \0\x00\x02\x00\x00", 32);
  expected.resize(2048, '\0');
  EXPECT_EQ(read_file(userinfo()), expected);
  EXPECT_EQ(path_mode(userinfo()), 0600);
  EXPECT_EQ(udb_empty_file(), expected);
  CheckReport report;
  // No file has the second name; a missing path-info file is no fault.
  db_check(userinfo().c_str(), (paths_.system_dir + "none").c_str(), &report);
  EXPECT_TRUE(report.faults.empty());

  std::string original = paths_.share_dir + "original";
  EXPECT_EQ(list_dir(original), "user.dic vimuzo.aen");
  EXPECT_EQ(read_file(original + "/user.dic"), std::string(200000, 'u'));
  EXPECT_EQ(path_mode(original + "/vimuzo.aen"), 0644);
  EXPECT_EQ(list_dir(paths_.share_dir + "systemdic"), "main.dic");
  EXPECT_EQ(list_dir(paths_.system_dir), "vimuuserinfo.dat") << "no temporary file may stay";
  EXPECT_NE(output.find("created " + userinfo()), std::string::npos) << output;
  // Two, not four: subdir and link.dic are passed over.
  EXPECT_NE(output.find("copied 2 sample files to " + original + "/"), std::string::npos) << output;
}

TEST_F(SetupTest, SecondRunChangesNothing) {
  std::string output;
  ASSERT_EQ(run(&output), 0) << output;
  std::string before = snapshot(root_ + "/var") + snapshot(root_ + "/opt");
  ASSERT_EQ(run(&output), 0) << output;
  EXPECT_EQ(snapshot(root_ + "/var") + snapshot(root_ + "/opt"), before);
  EXPECT_EQ(output.find("created"), std::string::npos) << output;
  EXPECT_EQ(output.find("copied"), std::string::npos) << output;
}

TEST_F(SetupTest, NeverReplacesWhatIsThere) {
  // 0700 here and 0640 below differ from the 0755 and 0600 of a first run, so a change of mode
  // would show.
  ASSERT_TRUE(make_dirs(paths_.system_dir, 0700));
  ASSERT_TRUE(write_file(userinfo(), "damaged", 0640));
  ASSERT_TRUE(make_dirs(paths_.share_dir + "original"));
  // One file already in original keeps the samples out of that whole directory, while systemdic,
  // which does not exist yet, is still filled.
  ASSERT_TRUE(write_file(paths_.share_dir + "original/site.aen", "mine"));

  std::string output;
  ASSERT_EQ(run(&output), 0) << output;
  EXPECT_EQ(read_file(userinfo()), "damaged");
  EXPECT_EQ(path_mode(userinfo()), 0640);
  EXPECT_EQ(path_mode(paths_.system_dir), 0700);
  EXPECT_EQ(list_dir(paths_.share_dir + "original"), "site.aen");
  EXPECT_EQ(list_dir(paths_.share_dir + "systemdic"), "main.dic");
}

TEST_F(SetupTest, MissingSamplesFailButTheDatabaseIsMade) {
  paths_.samples_dir = root_ + "/nowhere/";
  std::string output;
  EXPECT_EQ(run(&output), 1);
  EXPECT_NE(output.find("no samples at " + root_ + "/nowhere/original/"), std::string::npos) << output;
  EXPECT_NE(output.find("MNG_ERR_FILE"), std::string::npos) << output;
  EXPECT_EQ(read_file(userinfo()).size(), 2048u);
}

}  // namespace
