// doc/protocol.md against the code: its worked examples and its table of
// result bytes are read out of the document and compared with what the
// frame encoders write, so that the document cannot drift from the wire.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/wire.h"
#include "tests/support/doc_examples.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds the document in two forms: sections_, where doc_examples has gathered the blocks and spans
// of bytes under each heading, and text_, the raw lines. The two worked-example tests pick blocks
// and spans by position, so adding or moving an example within a section means changing the
// indexes here. The table test walks text_ instead. Both kinds end in a comparison of Bytes, which
// request and reply make from the encoders' output.
class ProtocolDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = read_file(std::string(VIMU_SOURCE_DIR) + "/doc/protocol.md");
    ASSERT_FALSE(text_.empty()) << "doc/protocol.md cannot be read";
    sections_ = doc_examples("doc/protocol.md");
  }
  const DocSection& section(const std::string& heading) {
    auto found = sections_.find(heading);
    EXPECT_NE(found, sections_.end()) << "no section " << heading;
    // Static because a reference to it is returned. After a missing heading the callers stop at
    // their size checks, before they index anything.
    static const DocSection none;
    return found == sections_.end() ? none : found->second;
  }
  std::string text_;
  std::map<std::string, DocSection> sections_;
};

// Callers run the encoder inside the argument list: it fills the buffer and returns the length.
// The bytes are read only in the body, after both arguments are evaluated, so the order of
// evaluation does not matter.
Bytes request(int length, const unsigned char* bytes) { return Bytes(bytes, bytes + length); }
Bytes reply(const ReplyFrame& frame) {
  return Bytes(frame.bytes(), frame.bytes() + frame.length());
}

TEST_F(ProtocolDocTest, AddingTaroIsWhatTheEncodersWrite) {
  const DocSection& s = section("## Worked example: adding taro");
  ASSERT_EQ(s.blocks.size(), 2u);
  ASSERT_EQ(s.spans.size(), 4u);
  unsigned char out[MSG_MAX];

  EXPECT_EQ(s.blocks[0], request(encode_name_request(REQ_ADD_USER, 300, "taro", "", out), out));

  ReplyFrame added(REQ_ADD_USER);
  encode_name_reply(MNG_OK, "taro", "", &added);
  EXPECT_EQ(s.blocks[1], reply(added));

  ReplyFrame exists(REQ_ADD_USER);
  encode_name_reply(MNG_ERR_EXISTS, "taro", "", &exists);
  EXPECT_EQ(s.spans[0], reply(exists));

  // The document shows this request in two pieces, which are joined before the comparison.
  Bytes attach = s.spans[1];
  attach.insert(attach.end(), s.spans[2].begin(), s.spans[2].end());
  EXPECT_EQ(attach, request(encode_attach_request(300, "jiro", out), out));

  ReplyFrame no_user(REQ_ATTACH_USER);
  encode_attach_reply(MNG_ERR_NOUSER, 4242, "", &no_user);
  // One code byte, four of result, four of daemon pid and the NUL of the empty directory make 10.
  // The document quotes only the result, bytes 1 to 4.
  ASSERT_EQ(no_user.length(), 10);
  EXPECT_EQ(Bytes(no_user.bytes() + 1, no_user.bytes() + 5), s.spans[3]);
}

TEST_F(ProtocolDocTest, StatusExampleIsWhatTheEncodersWrite) {
  const DocSection& s = section("### `REQ_GET_STATUS` (10)");
  ASSERT_EQ(s.blocks.size(), 1u);
  ASSERT_EQ(s.spans.size(), 1u);
  unsigned char out[MSG_MAX];
  EXPECT_EQ(s.spans[0], request(encode_pid_request(REQ_GET_STATUS, 300, out), out));

  StatusHead head;
  head.daemon_pid = 4242;
  head.started_at = 1798711200;
  head.registered = 2;
  head.next = {-1, 0, 0, 0};
  head.in_page = 2;
  ReplyFrame page(REQ_GET_STATUS);
  encode_status_head(MNG_OK, head, &page);
  // The calls append in wire order: process 301 announces one name, so its string must follow
  // before the entry of 300, which has none.
  encode_status_process(301, 1, 1, &page);
  page.add_string("taro");
  encode_status_process(300, 0, 0, &page);
  EXPECT_EQ(s.blocks[0], reply(page));
  EXPECT_EQ(s.blocks[0].size(), 70u);
}

// Each row of the results table: the name is the constant's, and the
// bytes are its value as the wire carries it.
TEST_F(ProtocolDocTest, ResultBytesAreTheCodesValues) {
  // The first cell must be an MNG_ name in backquotes, so the table's heading and rule lines do
  // not match.
  static const std::regex row(R"(^\| `(MNG_[A-Z_]+)` \| (-?[0-9]+) \| (.*) \|$)");
  std::istringstream lines(text_);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    SCOPED_TRACE(line);
    auto value = static_cast<ResultCode>(std::stol(m[2]));
    EXPECT_EQ(mng_result_name(value), m[1].str());
    Bytes written = doc_hex_bytes(std::regex_replace(m[3].str(), std::regex("`"), ""));
    if (written.empty()) continue;  // a result that never travels
    unsigned char le[4];
    put_le32(value, le);
    EXPECT_EQ(written, Bytes(le, le + 4));
  }
  // If the table were reformatted no row would match, and the loop alone would pass without
  // comparing anything.
  EXPECT_GT(rows, 0) << "the results table was not found";
}

}  // namespace
