// A private directory with the path of a settings file in it, and a
// converter of test texts into EUC-JP, for the settings access tests.
#pragma once

#include <iconv.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/vimuzo.aen";
  }
  void TearDown() override { remove_tree(dir_); }

  // Writes the settings file, mode 0644.
  void put(const std::string& contents) { ASSERT_TRUE(write_file(path_, contents)); }

  std::string dir_;
  std::string path_;
};

// UTF-8 text in EUC-JP, converted here independently of the code under test.
inline std::string to_euc(const std::string& utf8) {
  iconv_t cd = iconv_open("EUC-JP", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no EUC-JP converter)";
  std::string in = utf8;
  std::string out(in.size() * 2 + 4, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "(not convertible)";
  out.resize(out.size() - dst_left);
  return out;
}
