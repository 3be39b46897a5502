// The shipped sample settings file is what first-run set-up installs and
// what the relocation tests start from: every entry it uses must name a
// shipped file, read the way the relocation reads it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "tests/support/files.h"
#include "vimu/ini.h"

namespace {

const std::string SHARE = std::string(VIMU_SOURCE_DIR) + "/dist/share/";
const std::string SETTINGS = SHARE + "original/vimuzo.aen";

// The value in UTF-8 of section/key, read through the charset conversion.
std::string read_entry(const std::string& section, const std::string& key) {
  char out[4096];
  ini_get_string_conv(to_euc(section).c_str(), to_euc(key).c_str(), "", out, sizeof out,
                      SETTINGS.c_str());
  char utf8[4096];
  ini_get_string(section.c_str(), key.c_str(), "", utf8, sizeof utf8, SETTINGS.c_str());
  EXPECT_EQ(std::string(out), to_euc(utf8)) << section << "/" << key;
  return utf8;
}

TEST(IniSampleTest, DictionaryEntriesNameShippedFiles) {
  const char* const digits[] = {"１", "２", "３", "４", "５", "６", "７", "８", "９", "０"};
  const char* const system_keys[] = {"システム辞書", "補助辞書１", "補助辞書２", "補助辞書３",
                                     "補助辞書４"};
  std::vector<std::string> used;
  for (const char* digit : digits) {
    const std::string section = std::string("辞書セット") + digit;
    for (const char* key : system_keys) {
      std::string value = read_entry(section, key);
      if (value.empty()) continue;
      EXPECT_TRUE(path_exists(SHARE + "systemdic/" + value)) << section << "/" << key;
      used.push_back(value);
    }
    std::string user = read_entry(section, "ユーザー辞書");
    if (!user.empty()) {
      EXPECT_TRUE(path_exists(SHARE + "original/" + user)) << section;
      used.push_back(user);
    }
  }
  EXPECT_EQ(used, (std::vector<std::string>{"main.dic", "place.dic", "user.dic", "main.dic",
                                            "user2.dic"}));
  // Not a dictionary: the link phase must pass it over.
  EXPECT_TRUE(path_exists(SHARE + "systemdic/README.txt"));
}

TEST(IniSampleTest, StyleEntriesNameShippedFiles) {
  int used = 0;
  for (int i = 1; i <= 30; ++i) {
    // Full-width digits: "１" is U+FF11, three bytes in UTF-8.
    std::string number;
    for (char c : std::to_string(i)) {
      number += "\xEF\xBC";
      number += static_cast<char>(0x90 + (c - '0'));
    }
    std::string value = read_entry("スタイル", "スタイル" + number);
    if (value.empty()) continue;
    ++used;
    // Two commas or more: the file is what follows the second.
    size_t first = value.find(',');
    size_t second = first == std::string::npos ? first : value.find(',', first + 1);
    std::string file = second == std::string::npos ? value : value.substr(second + 1);
    EXPECT_TRUE(path_exists(SHARE + "original/" + file)) << value;
  }
  EXPECT_EQ(used, 3);
}

}  // namespace
