// The JSON writer of the --json forms: well-formed UTF-8 stays a string,
// anything else becomes the array of its bytes, and every document is
// valid JSON whatever the bytes.
#include "tools/json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(JsonTest, TellsWellFormedUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"taro", true},
      {"\xe5\xa4\xaa\xe9\x83\x8e", true},        // 太郎
      {"\xf0\x9f\x98\x80", true},                // U+1F600
      {"\xc3\xa9", true},                        // é
      {"\xff", false},
      {"\xc0\xaf", false},                       // overlong "/"
      {"\xe0\x80\xaf", false},                   // overlong "/"
      {"\xed\xa0\x80", false},                   // a surrogate
      {"\xf4\x90\x80\x80", false},               // above U+10FFFF
      {"\xe5\xa4", false},                       // cut short
      {"a\x80", false},                          // a lone continuation byte
      {std::string("nul\0inside", 10), true},    // NUL is a character; JSON escapes it
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
}

TEST(JsonTest, WritesNestedDocumentsWithEscapesAndStoredBytesAsStringsWithTheirBytesBeside) {
  JsonWriter out;
  out.begin_document();
  out.stored("quote", "say \"hi\"\\");
  out.stored("control", std::string("a\tb\x01\x7f\0", 6));
  out.stored("latin1", "caf\xe9");
  out.key("message").text("bad \xff byte");
  out.stored_list("names", {"taro", "\xff\xfe"});
  out.stored_list("utf8_names", {"\xe5\xa4\xaa"});
  out.key("list").begin_array().number(-1).boolean(true).begin_object().end_object().end_array();
  out.key("empty").begin_array().end_array();
  out.end_object();
  EXPECT_EQ(out.str(),
            "{\"version\":1,\"quote\":\"say \\\"hi\\\"\\\\\",\"control\":\"a\\u0009b\\u0001\\u007f\\u0000\","
            "\"latin1\":\"caf\\\\xE9\",\"latin1_bytes\":[99,97,102,233],\"message\":\"bad \\\\xFF byte\","
            "\"names\":[\"taro\",\"\\\\xFF\\\\xFE\"],\"names_bytes\":[[116,97,114,111],[255,254]],"
            "\"utf8_names\":[\"\xe5\xa4\xaa\"],\"list\":[-1,true,{}],\"empty\":[]}");
  EXPECT_EQ(json_failure("no \"daemon\"", "MNG_ERR_CONNECT"),
            "{\"version\":1,\"error\":\"no \\\"daemon\\\"\",\"result\":\"MNG_ERR_CONNECT\"}");
}

}  // namespace
