// The frames of every request and reply: the bytes the encoders write, the
// decoders reading them back, and both staying inside MSG_MAX and inside
// the bytes received.
#include "client/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes encoded(const std::function<int(unsigned char*)>& encode) {
  unsigned char out[MSG_MAX];
  int length = encode(out);
  return Bytes(out, out + (length > 0 ? length : 0));
}

Bytes reply_of(const ReplyFrame& frame) {
  return Bytes(frame.bytes(), frame.bytes() + frame.length());
}

TEST(WireTest, RequestsAreLaidOutByteForByte) {
  const StatusCursor cursor{2, 1, 7, 0x01020304};
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"directory",
       encoded([](unsigned char* o) { return encode_pid_request(REQ_GET_SERVER_DIR, -2, o); }),
       std::string("\x03\xfe\xff\xff\xff", 5)},
      {"add", encoded([](unsigned char* o) {
         return encode_name_request(REQ_ADD_USER, 300, "taro", "/d/", o);
       }),
       std::string("\x21\x2c\x01\x00\x00taro\0/d/\0", 14)},
      {"delete", encoded([](unsigned char* o) {
         return encode_name_request(REQ_DELETE_USER, 300, "taro", nullptr, o);
       }),
       std::string("\x22\x2c\x01\x00\x00taro\0", 10)},
      {"attach", encoded([](unsigned char* o) { return encode_attach_request(300, "jiro", o); }),
       std::string("\x07\x2c\x01\x00\x00\x00\x00\x00\x00\x00jiro\0", 15)},
      {"detach", encoded([](unsigned char* o) { return encode_detach_request(300, "jiro", o); }),
       std::string("\x08\x2c\x01\x00\x00\x00\x00\x00\x00jiro\0", 14)},
      {"status", encoded([&](unsigned char* o) { return encode_status_request(300, cursor, o); }),
       std::string("\x0a\x2c\x01\x00\x00\x02\0\0\0\x01\0\0\0\x07\0\0\0\x04\x03\x02\x01", 21)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, bytes_of(c.expected));
  }
}

TEST(WireTest, RequestEncodersRefuseWhatPassesMsgMax) {
  std::string longest(MSG_MAX - FRAME_HEAD_SIZE - 1, 'n');
  unsigned char out[MSG_MAX];
  EXPECT_EQ(encode_name_request(REQ_DELETE_USER, 1, longest.c_str(), nullptr, out), MSG_MAX);
  EXPECT_EQ(out[MSG_MAX - 1], 0);

  memset(out, 0x55, sizeof out);
  EXPECT_EQ(encode_name_request(REQ_ADD_USER, 1, longest.c_str(), "", out), 0);
  EXPECT_EQ(encode_attach_request(1, longest.c_str(), out), 0);
  EXPECT_EQ(encode_detach_request(1, longest.c_str(), out), 0);
  EXPECT_EQ(encode_name_request(REQ_DELETE_USER, 1, nullptr, nullptr, out), 0);
  EXPECT_EQ(out[0], 0x55) << "a refused frame must leave the buffer alone";
}

// Every request decodes back to what was encoded, and every shorter prefix
// of it that cuts a fixed field or the name's NUL is refused.
TEST(WireTest, RequestDecodersTakeOnlyWholeFields) {
  unsigned char out[MSG_MAX];

  int length = encode_name_request(REQ_ADD_USER, 300, "taro", "/d/", out);
  for (int cut = 0; cut <= length; ++cut) {
    SCOPED_TRACE(cut);
    NameRequest name;
    bool whole_name = cut >= FRAME_HEAD_SIZE + 5;
    ASSERT_EQ(decode_name_request(out, cut, &name), whole_name);
    if (!whole_name) continue;
    EXPECT_EQ(name.pid, 300);
    EXPECT_STREQ(name.name, "taro");
    EXPECT_EQ(name.length, 4);
    if (cut == length) {
      EXPECT_STREQ(name.dir, "/d/");
    } else {
      EXPECT_EQ(name.dir, nullptr) << "a directory string without its NUL";
    }
  }

  // The flag byte, and nothing else, differs from the attach without one.
  unsigned char plain[MSG_MAX];
  int plain_length = encode_attach_request(300, "jiro", plain);
  ASSERT_EQ(encode_attach_request(300, "jiro", 0xA5, out), plain_length);
  plain[9] = 0xA5;
  EXPECT_EQ(Bytes(out, out + plain_length), Bytes(plain, plain + plain_length));

  struct Hold {
    const char* what;
    int (*encode)(int32_t, const char*, unsigned char*);
    bool (*decode)(const unsigned char*, int, HoldRequest*);
  };
  for (const Hold& h : {Hold{"attach", encode_attach_request, decode_attach_request},
                        Hold{"detach", encode_detach_request, decode_detach_request}}) {
    SCOPED_TRACE(h.what);
    length = h.encode(-7, "jiro", out);
    for (int cut = 0; cut <= length; ++cut) {
      HoldRequest hold;
      ASSERT_EQ(h.decode(out, cut, &hold), cut == length) << cut;
    }
    HoldRequest hold;
    ASSERT_TRUE(h.decode(out, length, &hold));
    EXPECT_EQ(hold.pid, -7);
    EXPECT_STREQ(hold.name, "jiro");
  }

  length = encode_status_request(9, StatusCursor{1, 2, 3, 4}, out);
  for (int cut = 0; cut <= length; ++cut) {
    SCOPED_TRACE(cut);
    int32_t pid = 0;
    StatusCursor at{5, 5, 5, 5};
    ASSERT_EQ(decode_status_request(out, cut, &pid, &at), cut >= FRAME_HEAD_SIZE);
    if (cut < FRAME_HEAD_SIZE) continue;
    EXPECT_EQ(pid, 9);
    StatusCursor expected = cut == length ? StatusCursor{1, 2, 3, 4} : StatusCursor{};
    EXPECT_EQ(at.process, expected.process);
    EXPECT_EQ(at.name, expected.name);
    EXPECT_EQ(at.byte, expected.byte);
    EXPECT_EQ(at.pid, expected.pid);
  }
}

// No bytes (a null buffer or a length of 0 or less) decode as nothing
// received, whatever the request or reply.
TEST(WireTest, NothingReceivedDecodesToNothing) {
  unsigned char frame[MSG_MAX];
  int whole = encode_name_request(REQ_ADD_USER, 1, "taro", "", frame);
  ASSERT_GT(whole, 0);
  const unsigned char* none = nullptr;
  const unsigned char* received = frame;
  for (const unsigned char* bytes : {none, received}) {
    for (int length : {0, -1, whole}) {
      if (bytes != nullptr && length == whole) continue;
      SCOPED_TRACE(length);
      int32_t pid = 0;
      NameRequest name;
      HoldRequest hold;
      StatusCursor at;
      EXPECT_FALSE(decode_request_head(bytes, length, &pid));
      EXPECT_FALSE(decode_name_request(bytes, length, &name));
      EXPECT_FALSE(decode_attach_request(bytes, length, &hold));
      EXPECT_FALSE(decode_status_request(bytes, length, &pid, &at));
      int code = 0;
      ResultCode result = 0;
      const char* text = nullptr;
      StatusHead head;
      StatusPageReader page;
      EXPECT_FALSE(decode_reply_head(bytes, length, &code, &result));
      EXPECT_FALSE(decode_server_dir_reply(bytes, length, &text));
      EXPECT_FALSE(page.open(bytes, length, &head));
      EXPECT_FALSE(page.next_piece(&text)) << "a reader that did not open has nothing to give";
    }
  }
}

TEST(WireTest, ReplyNeverGrowsPastMsgMax) {
  ReplyFrame reply(REQ_ADD_USER);
  EXPECT_EQ(reply.length(), FRAME_HEAD_SIZE);
  EXPECT_EQ(reply.bytes()[0], 97);
  std::string big(MSG_MAX - FRAME_HEAD_SIZE - 1, 'x');  // fills the frame exactly with its NUL
  EXPECT_TRUE(reply.add_string(big.c_str()));
  EXPECT_EQ(reply.length(), MSG_MAX);
  EXPECT_FALSE(reply.add_string(""));
  EXPECT_FALSE(reply.add_bytes("x", 0));
  EXPECT_FALSE(reply.add_int(1));
  EXPECT_FALSE(encode_status_process(1, 1, 1, &reply));
  EXPECT_EQ(reply.length(), MSG_MAX);

  ReplyFrame status(REQ_GET_STATUS);
  encode_status_head(MNG_OK, StatusHead{}, &status);
  ASSERT_EQ(status.length(), STATUS_REPLY_HEAD_SIZE);
  ASSERT_TRUE(encode_status_process(1, 1, 1, &status));
  EXPECT_EQ(status.length(), STATUS_REPLY_HEAD_SIZE + STATUS_PROCESS_HEAD_SIZE);
}

// A name reply always holds both strings: a name that leaves no room for
// the directory goes back empty, one that does goes back whole.
TEST(WireTest, NameReplyKeepsTheDirectoryWhole) {
  const std::string dir = "/var/opt/vimuzo/users/x/";
  const size_t room = MSG_MAX - FRAME_HEAD_SIZE - 2 - dir.size();
  for (size_t n : {room, room + 1}) {
    SCOPED_TRACE(n);
    std::string name(n, 'n');
    ReplyFrame reply(REQ_PREPARE_USER);
    encode_name_reply(MNG_OK, name.c_str(), dir.c_str(), &reply);
    EXPECT_EQ(name_reply_fits(n, dir.size()), n == room);
    const char* echoed = nullptr;
    const char* got_dir = nullptr;
    ASSERT_TRUE(decode_name_reply(reply.bytes(), reply.length(), &echoed, &got_dir));
    EXPECT_EQ(echoed, n == room ? name : "");
    EXPECT_EQ(got_dir, dir);
  }
  EXPECT_FALSE(name_reply_fits(SIZE_MAX, 2)) << "a length that would wrap the sum";
  EXPECT_FALSE(name_reply_fits(2, SIZE_MAX));

  ReplyFrame no_name(REQ_ADD_USER);
  encode_name_reply(MNG_ERR_REQUEST, nullptr, nullptr, &no_name);
  EXPECT_EQ(reply_of(no_name), (Bytes{97, 0x9C, 0xFF, 0xFF, 0xFF, 0}))
      << "a null name goes as \"\"";
}

// Every reply decodes back to what was encoded, and every cut of it fails.
TEST(WireTest, ReplyDecodersTakeOnlyWholeFields) {
  ReplyFrame dir_reply(REQ_GET_SERVER_DIR);
  encode_server_dir_reply(MNG_ERR_NOMEM, "/opt/s/", &dir_reply);
  ReplyFrame info_reply(REQ_GET_SERVER_INFO);
  encode_server_info_reply(MNG_OK, 0x00020000, 3, "host", &info_reply);
  ReplyFrame attach_reply(REQ_ATTACH_USER);
  encode_attach_reply(MNG_OK, 4242, "/u/taro/", &attach_reply);
  ReplyFrame delete_reply(REQ_DELETE_USER);
  encode_name_reply(MNG_ERR_BUSY, "taro", nullptr, &delete_reply);

  struct Case {
    const char* what;
    const ReplyFrame& frame;
    std::function<bool(const unsigned char*, int)> decodes;
  };
  const Case cases[] = {
      {"directory", dir_reply,
       [](const unsigned char* b, int n) {
         const char* dir = nullptr;
         return decode_server_dir_reply(b, n, &dir) && std::string(dir) == "/opt/s/";
       }},
      {"information", info_reply,
       [](const unsigned char* b, int n) {
         ServerInfo info;
         return decode_server_info_reply(b, n, &info) && info.version == 0x00020000 &&
                info.capacity == 3 && std::string(info.host) == "host";
       }},
      {"attach", attach_reply,
       [](const unsigned char* b, int n) {
         int32_t pid = 0;
         const char* dir = nullptr;
         return decode_attach_reply(b, n, &pid, &dir) && pid == 4242 &&
                std::string(dir) == "/u/taro/";
       }},
      {"delete", delete_reply,
       [](const unsigned char* b, int n) {
         const char* name = nullptr;
         return decode_name_reply(b, n, &name, nullptr) && std::string(name) == "taro";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int length = c.frame.length();
    int code = 0;
    ResultCode result = 0;
    ASSERT_TRUE(decode_reply_head(c.frame.bytes(), length, &code, &result));
    EXPECT_EQ(code, c.frame.bytes()[0]);
    EXPECT_EQ(reply_of(c.frame)[1], static_cast<unsigned char>(result));
    for (int cut = 0; cut <= length; ++cut) {
      EXPECT_EQ(c.decodes(c.frame.bytes(), cut), cut == length) << "cut at " << cut;
    }
  }
  int code = 0;
  ResultCode result = 0;
  EXPECT_FALSE(decode_reply_head(dir_reply.bytes(), FRAME_HEAD_SIZE - 1, &code, &result));
}

TEST(WireTest, StatusPageReadsBackAndRefusesCuts) {
  StatusHead head;
  head.daemon_pid = 4242;
  head.started_at = 0x123456789;
  head.registered = 5;
  head.next = {3, 1, 2, 77};
  head.in_page = 1;
  ReplyFrame reply(REQ_GET_STATUS);
  encode_status_head(MNG_OK, head, &reply);
  encode_status_process(301, 2, 2, &reply);
  reply.add_bytes("taro and more", 4);
  reply.add_string("ji");

  auto read = [&](int length, StatusHead* got, std::vector<std::string>* pieces) {
    StatusPageReader page;
    int32_t pid = 0, names = 0, count = 0;
    if (!page.open(reply.bytes(), length, got) || !page.next_process(&pid, &names, &count)) {
      return false;
    }
    for (int32_t k = 0; k < count; ++k) {
      const char* piece = nullptr;
      if (!page.next_piece(&piece)) return false;
      pieces->push_back(piece);
    }
    return pid == 301 && names == 2;
  };
  for (int cut = 0; cut < reply.length(); ++cut) {
    StatusHead got;
    std::vector<std::string> pieces;
    EXPECT_FALSE(read(cut, &got, &pieces)) << "cut at " << cut;
  }
  StatusHead got;
  std::vector<std::string> pieces;
  ASSERT_TRUE(read(reply.length(), &got, &pieces));
  EXPECT_EQ(got.daemon_pid, 4242);
  EXPECT_EQ(got.started_at, 0x123456789);
  EXPECT_EQ(got.registered, 5);
  EXPECT_EQ(got.next.process, 3);
  EXPECT_EQ(got.next.pid, 77);
  EXPECT_EQ(pieces, (std::vector<std::string>{"taro", "ji"}));

  Bytes negative = reply_of(reply);
  negative[37] = 0xFF, negative[38] = 0xFF, negative[39] = 0xFF, negative[40] = 0xFF;
  StatusPageReader page;
  EXPECT_FALSE(page.open(negative.data(), static_cast<int>(negative.size()), &got))
      << "a negative process count";
}

}  // namespace
