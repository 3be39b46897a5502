/*
 * Calls the converting reads and sets with names and values in EUC-JP against a file in UTF-8, and
 * checks both the text that comes back and the bytes that are stored. The last test feeds them a
 * byte that does not convert and expects reads to fall back and sets to change nothing.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "vimu/ini.h"

namespace {

// A lone first byte of a two-byte character: no conversion accepts it.
const char BAD_LEGACY[] = "\xA4";

TEST_F(IniFileTest, ConvReadGivesInternalCharsetAndCountsUtf8) {
  put("[辞書セット１]\nシステム辞書=main.dic\nユーザー辞書=ユーザー.dic\n");
  char out[4096];
  int n = ini_get_string_conv(to_euc("辞書セット１").c_str(), to_euc("ユーザー辞書").c_str(), "", out,
                              sizeof out, path_.c_str());
  EXPECT_EQ(std::string(out), to_euc("ユーザー.dic"));
  // The count is in UTF-8 bytes although out holds EUC-JP: four kana of three bytes and ".dic"
  // give 16, while out holds only 12 bytes.
  EXPECT_EQ(n, static_cast<int>(strlen("ユーザー.dic")));

  n = ini_get_string_conv(to_euc("辞書セット１").c_str(), to_euc("補助辞書１").c_str(),
                          to_euc("なし").c_str(), out, sizeof out, path_.c_str());
  EXPECT_EQ(std::string(out), to_euc("なし"));
  EXPECT_EQ(n, static_cast<int>(strlen("なし")));
}

TEST_F(IniFileTest, ConvSetWritesUtf8) {
  put("[辞書セット１]\nシステム辞書=main.dic\n");
  ASSERT_EQ(ini_set_string_conv(to_euc("辞書セット１").c_str(), to_euc("システム辞書").c_str(),
                                to_euc("/ユーザー/main.dic").c_str(), path_.c_str()),
            1);
  EXPECT_EQ(read_file(path_), "[辞書セット１]\nシステム辞書=/ユーザー/main.dic\n");
}

TEST_F(IniFileTest, ConvFailureGivesDefaultAndLeavesTheFile) {
  const std::string old = "[a]\nx=1\n";
  put(old);
  char out[64];
  // The count of 1 is the length of the default "d", not a success flag.
  EXPECT_EQ(ini_get_string_conv(BAD_LEGACY, "x", "d", out, sizeof out, path_.c_str()), 1);
  EXPECT_STREQ(out, "d");
  // A default that does not convert counts as "".
  EXPECT_EQ(ini_get_string_conv("a", "x", BAD_LEGACY, out, sizeof out, path_.c_str()), 1);
  EXPECT_STREQ(out, "1");
  EXPECT_EQ(ini_get_string_conv("a", "y", BAD_LEGACY, out, sizeof out, path_.c_str()), 0);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(ini_set_string_conv("a", "x", BAD_LEGACY, path_.c_str()), 0);
  EXPECT_EQ(ini_set_string_conv(BAD_LEGACY, "x", "2", path_.c_str()), 0);
  EXPECT_EQ(read_file(path_), old);
}

}  // namespace
