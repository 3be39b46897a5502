// The in-memory settings forms against the file forms: the same reads and
// the same bytes after a set, over texts of every line shape the rules
// speak of.
#include "settings/ini_text.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "vimu/ini.h"

namespace {

const std::string LONG(3000, 'x');

// Texts with long lines, carriage returns, short and unended last lines,
// repeated sections and lines that look like headers but are not.
const std::vector<std::string> TEXTS = {
    "",
    "[a]\nx=1\ny=2\n",
    "[a]\nx=1\n\n[b]\nx=2\n",
    "[a]\r\nx=1\r\n[b]\r\nx=2\r\n",
    "[a]\nx=1",
    "[a]\nx=",
    "[a]\nx=1\nz",
    "[a]\nx=1\n\nz",
    "[a] settings\nx=1\n[a\nx=3\n[b]\n",
    "[b]\ny=1\n[a]\ny=2\n[a]\nx=5\n",
    "[a]\n" + LONG + "\nx=1\n",
    "[a]\nx=" + LONG + "\ny=2\n",
    "[a]\nx=" + LONG,
    // The second piece of a long line counts as a line of its own.
    "[a]\n" + std::string(2046, '-') + "x=7\ny=1\n",
    "[a]\nx=1\n" + std::string(2046, '-') + "[b]\ny=2\n",
    "[" + LONG + "]\n[a]\nx=1\n",
    "x=0\n[a]\n\n\n",
    "\n\n[a]\nq\nx=1\n[b]x\n",
};

const struct {
  const char* section;
  const char* key;
} KEYS[] = {{"a", "x"}, {"a", "y"}, {"a", "z"}, {"b", "x"}, {"b", "y"}, {"c", "x"}};

class IniTextTest : public IniFileTest {
 protected:
  const char* path() const { return path_.c_str(); }
  std::string contents() const { return read_file(path_); }
};

TEST_F(IniTextTest, ReadsAndSetsGiveWhatTheFileFormsGive) {
  for (size_t t = 0; t < TEXTS.size(); ++t) {
    for (const auto& k : KEYS) {
      const std::string& text = TEXTS[t];
      SCOPED_TRACE("text " + std::to_string(t) + " [" + k.section + "] " + k.key);
      put(text);
      char from_file[64], from_text[64];
      int file_count = ini_get_string(k.section, k.key, "d", from_file, sizeof from_file, path());
      int text_count =
          ini_text_get_string(text, k.section, k.key, "d", from_text, sizeof from_text);
      EXPECT_EQ(text_count, file_count);
      EXPECT_STREQ(from_text, from_file);

      std::string changed = text;
      // An empty text stands for a missing file, which a set creates.
      if (text.empty()) unlink(path());
      ASSERT_EQ(ini_set_string(k.section, k.key, "new", path()), 1);
      ASSERT_EQ(ini_text_set_string(&changed, k.section, k.key, "new"), 1);
      EXPECT_EQ(changed, contents());
    }
  }
}

TEST_F(IniTextTest, ConversionFormsMatchTheFileForms) {
  const std::string text = "[辞書セット１]\nシステム辞書=main.dic\n[スタイル]\r\nスタイル１=a\r\n";
  const std::string section = to_euc("辞書セット１"), key = to_euc("システム辞書");
  put(text);
  char from_file[64], from_text[64];
  EXPECT_EQ(ini_text_get_string_conv(text, section.c_str(), key.c_str(), "", from_text, 64),
            ini_get_string_conv(section.c_str(), key.c_str(), "", from_file, 64, path()));
  EXPECT_STREQ(from_text, from_file);
  EXPECT_STREQ(from_text, "main.dic");

  std::string changed = text;
  const std::string value = to_euc("値");
  ASSERT_EQ(ini_set_string_conv(section.c_str(), key.c_str(), value.c_str(), path()), 1);
  ASSERT_EQ(ini_text_set_string_conv(&changed, section.c_str(), key.c_str(), value.c_str()), 1);
  EXPECT_EQ(changed, contents());
  // A name that does not convert leaves the text as it was.
  EXPECT_EQ(ini_text_set_string_conv(&changed, "\xff", key.c_str(), "v"), 0);
  EXPECT_EQ(changed, contents());
}

}  // namespace
