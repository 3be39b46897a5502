// Names in the tool's messages: every list of quoted names reads back as
// exactly the names it was made of, whatever bytes they hold.
#include "base/printable.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads back a list of quoted names joined by ", ", undoing the escapes;
// false when the text is not such a list.
bool read_back(const std::string& text, std::vector<std::string>* names) {
  names->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (!names->empty()) {
      if (text.compare(i, 2, ", ") != 0) return false;
      i += 2;
    }
    if (i >= text.size() || text[i++] != '\'') return false;
    std::string name;
    for (;;) {
      if (i >= text.size()) return false;
      char c = text[i++];
      if (c == '\'') break;
      if (c != '\\') {
        name += c;
        continue;
      }
      if (i >= text.size()) return false;
      char e = text[i++];
      if (e == 'x') {
        if (i + 2 > text.size()) return false;
        name += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        i += 2;
      } else {
        name += e;
      }
    }
    names->push_back(name);
  }
  return true;
}

TEST(QuotedText, MarksAndEscapes) {
  const struct {
    std::string bytes;
    char mark;
    std::string quoted;
  } cases[] = {
      {"taro", '\'', "'taro'"},
      {"a', 'b", '\'', "'a\\', \\'b'"},
      {"back\\slash", '\'', "'back\\\\slash'"},
      {"tab\tname\n", '\'', "'tab\\x09name\\x0A'"},
      {"it's \"x\"", '"', "\"it's \\\"x\\\"\""},
      {"", '\'', "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.bytes, c.mark), c.quoted) << c.bytes;
}

TEST(QuotedText, EveryListReadsBackAsItsNames) {
  const std::vector<std::string> hostile = {"a', 'b", "a", "b", "'", "\\", "\\'", "', ", "x\x01y",
                                            "\xe5\xa4\xaa", "", "\\x41"};
  for (const std::string& first : hostile) {
    for (const std::string& second : hostile) {
      for (const std::vector<std::string>& names :
           {std::vector<std::string>{first}, std::vector<std::string>{first, second}}) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + quoted_text(name);
        std::vector<std::string> back;
        EXPECT_TRUE(read_back(text, &back)) << text;
        EXPECT_EQ(back, names) << text;
      }
    }
  }
}

}  // namespace
