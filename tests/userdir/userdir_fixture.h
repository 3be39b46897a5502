// Shared set-up of the user-directory tests: the path globals pointed at a
// private tree (users/, original/, systemdic/ under one root) and put back
// afterwards, and calls that check the working directory is left alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "userdir/userdir.h"

// Saves the path globals and default_owner, and restores them on destruction.
class SavedGlobals {
 public:
  SavedGlobals()
      : users_(users_dir),
        original_(original_dir),
        systemdic_(systemdic_dir),
        owner_(default_owner) {}
  ~SavedGlobals() {
    set(users_dir, users_);
    set(original_dir, original_);
    set(systemdic_dir, systemdic_);
    default_owner = owner_;
  }
  static void set(char* global, const std::string& value) {
    ASSERT_LT(value.size(), static_cast<size_t>(PATH_BUFFER_SIZE));
    memcpy(global, value.c_str(), value.size() + 1);
  }
  // Points the three directory strings at root + "/users/" and so on and
  // makes original/ and systemdic/ (not users/).
  static void point_at(const std::string& root) {
    set(users_dir, root + "/users/");
    set(original_dir, root + "/original/");
    set(systemdic_dir, root + "/systemdic/");
    make_dirs(root + "/original");
    make_dirs(root + "/systemdic");
  }

 private:
  std::string users_, original_, systemdic_;
  Owner owner_;
};

inline std::string current_dir() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

inline std::string link_contents(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

inline bool is_regular(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An outside file that a planted link points at; nothing may change it.
struct Victim {
  std::string path;
  std::string contents = "not the daemon's to change\n";
  mode_t mode = 0644;
  bool make(const std::string& dir) {
    path = dir + "/victim";
    return make_dirs(dir) && write_file(path, contents, mode);
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(path), contents);
    EXPECT_EQ(path_mode(path), static_cast<int>(mode));
  }
};

// A fresh tree under a temporary root; the test runs with the root as its
// working directory so that a moved one would show.
class UserDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    SavedGlobals::point_at(root_);
    outer_cwd_ = current_dir();
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(outer_cwd_.c_str()), 0);
    remove_tree(root_);
  }

  ResultCode create(const char* name, const char* dir = "") {
    std::string before = current_dir();
    ResultCode result = user_dir_create(name, dir);
    EXPECT_EQ(current_dir(), before) << "user_dir_create moved the working directory";
    return result;
  }
  ResultCode remove(const char* name, const char* dir = "") {
    std::string before = current_dir();
    ResultCode result = user_dir_remove(name, dir);
    EXPECT_EQ(current_dir(), before) << "user_dir_remove moved the working directory";
    return result;
  }

  std::string original(const std::string& name) const { return root_ + "/original/" + name; }
  std::string systemdic(const std::string& name) const { return root_ + "/systemdic/" + name; }
  std::string user_dir(const std::string& encoded) const {
    return root_ + "/users/" + encoded + "/";
  }

  SavedGlobals saved_;
  std::string root_;
  std::string outer_cwd_;
};
