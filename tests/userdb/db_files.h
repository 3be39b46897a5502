// Fixture for unit tests of the user database on temporary files: points
// the database path globals into a fresh directory and puts them back
// afterwards. users_dir gets its real value, which only forms strings here.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "userdb/header.h"
#include "userdir/userdir.h"

class UserDbFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    memcpy(saved_userinfo_, userinfo_path, sizeof saved_userinfo_);
    memcpy(saved_pathinfo_, pathinfo_path, sizeof saved_pathinfo_);
    memcpy(saved_users_, users_dir, sizeof saved_users_);
    set_path(userinfo_path, dir_ + "/vimuuserinfo.dat");
    set_path(pathinfo_path, dir_ + "/vimuuserpathinfo.dat");
    set_path(users_dir, "/var/opt/vimuzo/users/");
  }

  void TearDown() override {
    memcpy(userinfo_path, saved_userinfo_, sizeof saved_userinfo_);
    memcpy(pathinfo_path, saved_pathinfo_, sizeof saved_pathinfo_);
    memcpy(users_dir, saved_users_, sizeof saved_users_);
    remove_tree(dir_);
  }

  static void set_path(char* global, const std::string& value) {
    ASSERT_LT(value.size(), static_cast<size_t>(PATH_BUFFER_SIZE));
    strcpy(global, value.c_str());
  }

  // Writes bytes as the user-info file and opens it with mode.
  UniqueFile open_userinfo(const std::string& bytes, const char* mode = "rb+") {
    EXPECT_TRUE(write_file(userinfo_path, bytes));
    UniqueFile file(fopen(userinfo_path, mode));
    EXPECT_NE(file, nullptr);
    return file;
  }

  std::string userinfo() const { return read_file(userinfo_path); }
  std::string pathinfo() const { return read_file(pathinfo_path); }

  std::string dir_;

 private:
  char saved_userinfo_[PATH_BUFFER_SIZE];
  char saved_pathinfo_[PATH_BUFFER_SIZE];
  char saved_users_[PATH_BUFFER_SIZE];
};
