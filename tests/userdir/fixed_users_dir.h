// A test fixture for the directory rule: the users' directory global set
// to the fixed path for the test, and put back after it.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "userdir/userdir.h"

class FixedUsersDirTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = users_dir;
    snprintf(users_dir, sizeof users_dir, "%s", USERS_DIR);
  }
  void TearDown() override { snprintf(users_dir, sizeof users_dir, "%s", saved_.c_str()); }

 private:
  std::string saved_;
};
