// client_request against the real daemon and against stand-ins on its
// socket: results, byte 0 of the reply buffer, and the connect retries.
#include "vimu/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/paths.h"
#include "base/socket.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

constexpr unsigned char UNTOUCHED = 0xAA;

// Milliseconds on the monotonic clock, so a change of the wall time during a call cannot upset the
// elapsed bounds.
long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Call {
  ResultCode result;
  long long elapsed_ms;
};

// One call with a reply buffer filled with UNTOUCHED.
Call request(const Bytes& frame_bytes, unsigned char (&reply)[MSG_MAX], int timeout_ms = 2000) {
  // The fill lets a test tell the bytes the call wrote from those it left alone.
  memset(reply, UNTOUCHED, sizeof reply);
  long long start = now_ms();
  ResultCode result = client_request(7, 9, frame_bytes.data(), static_cast<int>(frame_bytes.size()),
                                     reply, sizeof reply, timeout_ms);
  return {result, now_ms() - start};
}

// A stand-in for the daemon: accepts one connection, reads the request,
// sends answer (nothing when empty) and closes.
class FakeDaemon {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread starts in the body, when every member it uses exists, and
  // takes its own copy of answer because the parameter is gone once the constructor ends.
  explicit FakeDaemon(std::string answer) : listen_fd_(sock_listen(SOCKET_PATH)) {
    thread_ = std::thread([this, answer] {
      pollfd p{listen_fd_, POLLIN, 0};
      // The bound lets the join in the destructor finish even when no client ever connects. A
      // negative descriptor from a failed listen is ignored by poll, so that case also ends here.
      if (poll(&p, 1, 5000) != 1) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buffer[MSG_MAX];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) received_.assign(buffer, static_cast<size_t>(n));
      // MSG_NOSIGNAL turns a client that has already gone into a failed send; a SIGPIPE would end
      // the whole test process.
      if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  ~FakeDaemon() {
    // The thread still uses the listening descriptor, so it has to end before the socket is
    // closed.
    if (thread_.joinable()) thread_.join();
    sock_unlisten(listen_fd_, SOCKET_PATH);
  }
  bool listening() const { return listen_fd_ >= 0; }
  // Valid once the object's thread is done: call after the request returned.
  std::string received() {
    // Joining makes the thread's write to received_ visible here. After it the thread is no longer
    // joinable, so a second call or the destructor skips the join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listen_fd_;
  std::string received_;
  std::thread thread_;
};

std::string le32(int32_t v) {
  unsigned char b[4];
  put_le32(v, b);
  // The length is given because the encoded bytes may hold zeros: 77 is 'M' followed by three of
  // them.
  return std::string(reinterpret_cast<char*>(b), 4);
}

class ClientRequestTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A return inside the base SetUp leaves only that function, so this one has to check before it
    // goes on.
    if (stopped()) return;
    ASSERT_TRUE(make_dirs(RUN_DIR, 0700));
  }
  unsigned char reply_[MSG_MAX];
};

TEST_F(ClientRequestTest, ArgumentChecksSendNothingAndLeaveTheReplyAlone) {
  // A real listener is in place so that a connection made by mistake would show up in its queue.
  int listen_fd = sock_listen(SOCKET_PATH);
  ASSERT_GE(listen_fd, 0);
  const Bytes info = frame(REQ_GET_SERVER_INFO, getpid());
  struct Case {
    const char* what;
    bool null_request;
    bool null_reply;
    int reply_size;
    int timeout_ms;
    ResultCode expected;
  };
  const Case cases[] = {
      {"no request", true, false, MSG_MAX, 1000, MNG_ERR_PARAM},
      {"no reply buffer", false, true, MSG_MAX, 1000, MNG_ERR_PARAM},
      {"reply buffer of 2047", false, false, MSG_MAX - 1, 1000, MNG_ERR_RANGE},
      {"time-out 0", false, false, MSG_MAX, 0, MNG_ERR_RANGE},
      {"negative time-out", false, false, MSG_MAX, -5, MNG_ERR_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memset(reply_, UNTOUCHED, sizeof reply_);
    ResultCode result = client_request(0, 0, c.null_request ? nullptr : info.data(),
                                       static_cast<int>(info.size()), c.null_reply ? nullptr : reply_,
                                       c.reply_size, c.timeout_ms);
    EXPECT_EQ(result, c.expected) << mng_result_name(result);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply_), sizeof reply_),
              std::string(sizeof reply_, static_cast<char>(UNTOUCHED)));
  }
  // A connection waiting in the queue makes the listener readable without an accept, so a poll
  // that does not wait is enough to find one.
  pollfd p{listen_fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a refused call must not connect";
  sock_unlisten(listen_fd, SOCKET_PATH);
}

// No socket file: ten tries with a pause of 20 ms after each, the last one
// included. A socket file that refuses: at once. A listener that never
// accepts: the time-out. Byte 0 of the reply tells a failure to connect
// from a failure after connecting, and nothing else is written.
TEST_F(ClientRequestTest, ConnectFailuresAndTheTimeOut) {
  enum Socket { NO_FILE, FILE_WITHOUT_LISTENER, LISTENER_THAT_NEVER_ACCEPTS };
  const struct {
    const char* what;
    Socket socket;
    int timeout_ms;
    ResultCode result;
    unsigned char byte0;
    // Ten pauses of 20 ms make 200 ms; the lower bound of 195 leaves a little room for the clock.
    // The upper bounds separate a prompt refusal from a call that went through the retries.
    long long min_ms, max_ms;
  } cases[] = {
      {"no socket file", NO_FILE, 2000, MNG_ERR_CONNECT, 0, 195, 1500},
      {"socket file without listener", FILE_WITHOUT_LISTENER, 2000, MNG_ERR_CONNECT, 0, 0, 100},
      {"listener that never accepts", LISTENER_THAT_NEVER_ACCEPTS, 150, MNG_ERR_TIMEOUT, REPLY_FAILED,
       150, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int listen_fd = -1;
    if (c.socket != NO_FILE) {
      listen_fd = sock_listen(SOCKET_PATH);
      ASSERT_GE(listen_fd, 0);
    }
    if (c.socket == FILE_WITHOUT_LISTENER) {
      close(listen_fd);  // leaves the file, refuses connections
      listen_fd = -1;
      ASSERT_TRUE(path_exists(SOCKET_PATH));
    }
    Call call = request(frame(REQ_GET_SERVER_INFO, getpid()), reply_, c.timeout_ms);
    EXPECT_EQ(call.result, c.result) << mng_result_name(call.result);
    EXPECT_EQ(reply_[0], c.byte0);
    EXPECT_EQ(reply_[1], UNTOUCHED);
    EXPECT_GE(call.elapsed_ms, c.min_ms);
    EXPECT_LT(call.elapsed_ms, c.max_ms);
    // Each case must leave no socket file behind, or the next would start in the wrong state. When
    // no file was made, the unlink just fails and its result is not needed.
    if (listen_fd >= 0) {
      sock_unlisten(listen_fd, SOCKET_PATH);
    } else {
      unlink(SOCKET_PATH);
    }
  }
}

TEST_F(ClientRequestTest, ByteZeroTellsWhatTheBufferHolds) {
  struct Case {
    const char* what;
    std::string answer;
    ResultCode expected;
    unsigned char byte0;
  };
  // A failure result clears byte 0 although the reply came whole, so 'G' becomes 0. The last
  // answer has four bytes, one short of the code and its four-byte result, and counts as no reply.
  const Case cases[] = {
      {"reply with MNG_OK", "C" + le32(MNG_OK) + std::string("/x/\0", 4), MNG_OK, 'C'},
      {"reply with a failure", "G" + le32(MNG_ERR_NOUSER) + le32(77) + std::string(1, '\0'),
       MNG_ERR_NOUSER, 0},
      {"closed without a reply", "", MNG_ERR_IO, REPLY_FAILED},
      {"reply shorter than code and result", "C" + le32(MNG_OK).substr(0, 3), MNG_ERR_IO, REPLY_FAILED},
  };
  // The trailing text checks that the request arrives whole, beyond the code and pid.
  const Bytes sent = frame(REQ_GET_SERVER_DIR, 4242, "tail");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon daemon(c.answer);
    ASSERT_TRUE(daemon.listening());
    Call call = request(sent, reply_);
    EXPECT_EQ(call.result, c.expected) << mng_result_name(call.result);
    EXPECT_EQ(reply_[0], c.byte0);
    EXPECT_EQ(daemon.received(), as_string(sent));
    // Byte 0 was compared above, so only the bytes after it are checked here. The guard also keeps
    // an empty answer away from substr(1), which would throw.
    if (c.answer.size() > 1) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(reply_) + 1, c.answer.size() - 1), c.answer.substr(1))
          << "the rest of the buffer holds the frame as received";
    }
  }
}

TEST_F(ClientRequestTest, EmptyRequestIsRefusedAfterConnecting) {
  FakeDaemon daemon("");
  memset(reply_, UNTOUCHED, sizeof reply_);
  const unsigned char nothing[1] = {0};
  EXPECT_EQ(client_request(0, 0, nothing, 0, reply_, sizeof reply_, 1000), MNG_ERR_RANGE);
  // Byte 0 is 0 as after a failed connect, not REPLY_FAILED, since no request was sent.
  EXPECT_EQ(reply_[0], 0);
}

class ClientRequestDaemonTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
  }
  unsigned char reply_[MSG_MAX];
};

TEST_F(ClientRequestDaemonTest, DirectoryRequestGivesTheReplyCode) {
  Call call = request(frame(REQ_GET_SERVER_DIR, getpid()), reply_);
  EXPECT_EQ(call.result, MNG_OK);
  EXPECT_EQ(reply_[0], 'C');
  // The string follows the code byte and the four bytes of the result.
  EXPECT_STREQ(reinterpret_cast<char*>(reply_) + 5, "/opt/vimuzo/lib/server/");
}

TEST_F(ClientRequestDaemonTest, AttachOfAnUnknownUserKeepsTheReplyAsReceived) {
  Call call = request(frame(REQ_ATTACH_USER, getpid(), std::string(5, '\0') + z("nosuchuser")), reply_);
  EXPECT_EQ(call.result, MNG_ERR_NOUSER);
  EXPECT_EQ(reply_[0], 0);
  int32_t pid = 0;
  // Even a failed attach carries its fields: the daemon's pid in bytes 5 to 8, then the directory
  // string from byte 9.
  ASSERT_EQ(get_le32(reply_ + 5, &pid), MNG_OK);
  EXPECT_EQ(pid, sandbox::daemon_pid());
  EXPECT_EQ(reply_[9], 0) << "empty directory";
}

TEST_F(ClientRequestDaemonTest, CodesWithoutAReplyGiveIoAndReplyFailed) {
  // Each code after the first also shows that the daemon outlived the one before: with no daemon
  // the result would be MNG_ERR_CONNECT and byte 0 would be 0.
  for (int code : {0, 1, 36, 200}) {
    SCOPED_TRACE(code);
    Call call = request(frame(code, getpid()), reply_);
    EXPECT_EQ(call.result, MNG_ERR_IO);
    EXPECT_EQ(reply_[0], REPLY_FAILED);
  }
  // The pid is taken before the stop request, while there is still a daemon to ask about.
  pid_t daemon = sandbox::daemon_pid();
  Call call = request(frame(REQ_STOP, getpid()), reply_);
  EXPECT_EQ(call.result, MNG_ERR_IO);
  EXPECT_EQ(reply_[0], REPLY_FAILED);
  EXPECT_EQ(sandbox::wait_daemon(daemon, 5000), 0);
  EXPECT_FALSE(path_exists(SOCKET_PATH));
}

}  // namespace
