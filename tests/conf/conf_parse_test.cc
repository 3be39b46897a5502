// Parsing one file: line ends, headers, key lines and what is ignored, and
// lookups of string and integer values.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "conf/conf_internal.h"
#include "tests/conf/conf_fixture.h"
#include "vimu/conf.h"

using namespace std::string_literals;

namespace {

// Parses small texts and compares the resulting sections and keys as a dump, then checks string
// and integer lookups on parsed objects. Each call of parse() replaces conf_, so later lookups see
// that text alone. The token functions need no file and are tested on plain strings, including how
// they hand back the position to continue from.
class ConfParseTest : public ConfTest {
 protected:
  // Parses text as a file into a fresh object; its dump.
  std::string parse(const std::string& text) {
    std::string path = dir_ + "/parse.cf";
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(write_file(path, text));
    conf_ = std::make_unique<CMCNF_CONF>();
    EXPECT_EQ(conf_parse_file(conf_.get(), path.c_str()), 0);
    return dump_conf(*conf_);
  }
};

struct ParseCase {
  const char* name;
  // A std::string, not a char pointer, so that the rows with a 0 byte inside keep their full
  // length; these use the s suffix.
  std::string text;
  const char* dump;
};

// Keys and new sections go to the front of their lists, but a reopened section keeps its place: A
// stays behind B and gets c=3 ahead of a=1.
TEST_F(ConfParseTest, LinesBecomeSectionsAndKeys) {
  const ParseCase cases[] = {
      {"keys newest first", "[A]\nk=1\nk=2\n", "[A]k=2|k=1|"},
      {"reopened header merges", "[A]\na=1\n[B]\nb=1\n[A]\nc=3\n", "[B]b=1|[A]c=3|a=1|"},
      {"no trimming", "[A]\nkey = value\n", "[A]key = value|"},
      {"text after ']' ignored", "[A] comment\nk=1\n", "[A]k=1|"},
      {"header without ']'", "[A\nk=1\n", "[A]k=1|"},
      {"empty section name", "[]\nk=1\n", "[]k=1|"},
      {"empty key", "[A]\n=x\n", "[A]=x|"},
      {"later '=' belong to the value", "[A]\nk=a=b\n", "[A]k=a=b|"},
      {"line without '='", "[A]\nflag\n", "[A]flag=|"},
      {"keys before the first header ignored", "k=0\nj\n[A]\nk=1\n", "[A]k=1|"},
      {"comments only in first position", "[A]\n#k=1\n;k=2\n k=3\n", "[A] k=3|"},
      {"CR LF and blank lines", "\r\n[A]\r\nk=1\r\n\r\n\r\nj=2\r\n", "[A]j=2|k=1|"},
      {"lone CR and LF CR", "[A]\rk=1\n\rj=2", "[A]j=2|k=1|"},
      {"last line without line end", "[A]\nk=1", "[A]k=1|"},
      {"embedded 0 byte ends the text", "[A]\nk=1\0j=2\n[B]\n"s, "[A]k=1|"},
      {"0 byte inside a line", "[A]\nk=1\nj=2\0tail\n"s, "[A]j=2|k=1|"},
      {"empty file", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.dump);
  }
}

TEST_F(ConfParseTest, UnreadableFileLeavesTheObjectUnchanged) {
  // The object needs content, or a failed parse that cleared it would go unnoticed.
  parse("[A]\nk=1\n");
  EXPECT_EQ(conf_parse_file(conf_.get(), (dir_ + "/missing.cf").c_str()), 1);
  EXPECT_EQ(conf_parse_file(conf_.get(), dir_.c_str()), 1);  // a directory cannot be read
  EXPECT_EQ(dump_conf(*conf_), "[A]k=1|");
}

TEST_F(ConfParseTest, StringLookupTakesTheNewestNonEmptyValue) {
  parse("[A]\nk=1\nk=2\ne=1\ne=\nkey = value\n[B]\nk=b\n");
  EXPECT_EQ(lookup("A", "k"), "2");
  EXPECT_EQ(lookup("B", "k"), "b");
  // An empty newest value gives the default, not an older value.
  EXPECT_EQ(lookup("A", "e"), "<default>");
  // Spaces around '=' are kept, so the stored key is "key " and its value " value".
  EXPECT_EQ(lookup("A", "key"), "<default>");
  EXPECT_EQ(lookup("A", "key "), " value");
  EXPECT_EQ(lookup("A", "missing"), "<default>");
  EXPECT_EQ(lookup("C", "k"), "<default>");
  EXPECT_EQ(lookup("a", "k"), "<default>");
}

// Base zero reads 0x10 as 16 and 010 as 8. Conversion stops at the first unsuitable character, so
// 12abc gives 12 and abc gives 0, still counted as found. Numbers beyond int are held at its
// limits, and an empty or missing value gives the default 77 with result 1.
TEST_F(ConfParseTest, IntegerLookupConvertsLikeStrtolBaseZero) {
  parse(
      "[N]\nhex=0x10\noct=010\ntail=12abc\nneg=-5\nnone=abc\nbig=99999999999\nsmall=-"
      "99999999999\nempty=\n");
  struct Case {
    const char* key;
    int result;
    int value;
  } cases[] = {
      {"hex", 0, 16},        {"oct", 0, 8},    {"tail", 0, 12},
      {"neg", 0, -5},        {"none", 0, 0},   {"big", 0, INT_MAX},
      {"small", 0, INT_MIN}, {"empty", 1, 77}, {"missing", 1, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int value = -1;
    EXPECT_EQ(conf_get_int(conf_.get(), "N", c.key, 77, &value), c.result);
    EXPECT_EQ(value, c.value);
    // Reset so that the value left by conf_get_int cannot pass for an answer of conf_get_integer.
    value = -1;
    EXPECT_EQ(conf_get_integer(conf_.get(), "N", c.key, 77, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(ConfTokenTest, TokensOfACommaSeparatedList) {
  const char* rest = nullptr;
  char* token = conf_token_dup("ab,cd", &rest);
  EXPECT_STREQ(token, "ab");
  EXPECT_STREQ(rest, "cd");
  free(token);

  const char* s = "cd";
  token = conf_token_dup(s, &rest);
  EXPECT_STREQ(token, "cd");
  // After the last token the rest is the ending 0 of the string, not null, which lets a caller
  // loop until *p is 0.
  EXPECT_EQ(rest, s + 2);
  free(token);

  // A leading comma yields an empty token, and the caller may pass null when it does not need the
  // rest.
  token = conf_token_dup(",x", nullptr);
  EXPECT_STREQ(token, "");
  free(token);

  s = ",x";
  EXPECT_EQ(conf_token_skip(s), s + 1);
  s = "abc";
  EXPECT_EQ(conf_token_skip(s), s + 3);

  // Walking a list of numbers to its end.
  int sum = 0;
  // The loop has no step of its own: conf_token_int moves p past each number and its comma, and
  // after -1 leaves it on the ending 0.
  for (const char* p = "0x10,010,12abc,-1"; *p;) sum += conf_token_int(p, &p);
  EXPECT_EQ(sum, 16 + 8 + 12 - 1);
}

}  // namespace
