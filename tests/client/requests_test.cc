// The typed request functions against the sandboxed daemon: what each
// gives back, the argument errors decided before anything is sent, and a
// daemon that is not running told apart from a caller that is not root.
#include "vimu/requests.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/socket.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

// Calls the mng_ functions in three settings: against a serving daemon, against a thread that
// plays the daemon for one connection at a time, and with no daemon followed by a caller under
// another user id. What the daemon holds is read back through status_of, as pairs of a pid and its
// names. Since names are held per process, a forked child serves where a second holder or another
// user is needed, and it reports to the test through a pipe.
constexpr int TIMEOUT = 5000;

using Held = std::vector<std::pair<int32_t, std::vector<std::string>>>;

// Every process of the status and the names it holds.
ResultCode status_of(mng_status* status, Held* held) {
  held->clear();
  return mng_get_status(
      status,
      [](void* context, int32_t pid, int count, const char* const* names) {
        // Copied into strings, so that the list does not depend on the array after the visitor
        // returns.
        std::vector<std::string> list(names, names + count);
        EXPECT_EQ(names[count], nullptr);
        // A lambda without captures converts to a plain function pointer, so the result list has
        // to come in through context.
        static_cast<Held*>(context)->emplace_back(pid, list);
        // Zero goes on to the next process; TheVisitorStopsTheWalk covers the other answer.
        return 0;
      },
      held, TIMEOUT);
}

using RequestsTest = ServingTest;

TEST_F(RequestsTest, AUserAddedAttachedPreparedDetachedAndDeleted) {
  ASSERT_EQ(mng_add_user("taro", TIMEOUT), MNG_OK);
  EXPECT_EQ(mng_add_user("taro", TIMEOUT), MNG_ERR_EXISTS);

  char dir[MNG_DIR_MAX];
  int32_t daemon = 0;
  ASSERT_EQ(mng_attach_user("taro", 1, &daemon, dir, sizeof dir, TIMEOUT), MNG_OK);
  EXPECT_STREQ(dir, "/var/opt/vimuzo/users/taro/");
  EXPECT_EQ(daemon, sandbox::daemon_pid());
  EXPECT_EQ(mng_delete_user("taro", TIMEOUT), MNG_ERR_BUSY) << "the attach holds the name";

  // The attach left this same path in dir; overwriting it shows that the prepare writes its own.
  memset(dir, 'x', sizeof dir);
  ASSERT_EQ(mng_prepare_user("taro", dir, sizeof dir, TIMEOUT), MNG_OK);
  EXPECT_STREQ(dir, "/var/opt/vimuzo/users/taro/");
  EXPECT_TRUE(access("/var/opt/vimuzo/users/taro/vimuzo.aen", F_OK) == 0);

  mng_status status;
  Held held;
  ASSERT_EQ(status_of(&status, &held), MNG_OK);
  EXPECT_EQ(status.daemon_pid, daemon);
  EXPECT_GT(status.started_at, 0);
  EXPECT_EQ(status.processes, 1);
  EXPECT_EQ(held, (Held{{getpid(), {"taro"}}}));

  ASSERT_EQ(mng_detach_user("taro", TIMEOUT), MNG_OK);
  EXPECT_EQ(mng_detach_user("taro", TIMEOUT), MNG_OK) << "a name not held detaches all the same";
  ASSERT_EQ(mng_delete_user("taro", TIMEOUT), MNG_OK);
  // The caller may pass null when it does not want the daemon's pid. dir still holds the path from
  // the prepare, so the next check shows that a failed attach empties it.
  EXPECT_EQ(mng_attach_user("taro", 0, nullptr, dir, sizeof dir, TIMEOUT), MNG_ERR_NOUSER);
  EXPECT_STREQ(dir, "");
  EXPECT_EQ(mng_prepare_user("taro", dir, sizeof dir, TIMEOUT), MNG_ERR_NOUSER);
  EXPECT_EQ(mng_delete_user("taro", TIMEOUT), MNG_ERR_NOUSER);
}

TEST_F(RequestsTest, ServerDirectoryAndInformation) {
  char dir[MNG_DIR_MAX];
  ASSERT_EQ(mng_get_server_dir(dir, sizeof dir, TIMEOUT), MNG_OK);
  EXPECT_STREQ(dir, "/opt/vimuzo/lib/server/");

  mng_server_info info;
  ASSERT_EQ(mng_get_server_info(&info, TIMEOUT), MNG_OK);
  EXPECT_EQ(info.version, FORMAT_VERSION);
  EXPECT_EQ(info.capacity, 0);
  char host[256] = "";
  // The last byte of the zeroed buffer is kept out of the call, so host ends in a NUL even if the
  // name is cut.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(info.host, host);
}

TEST_F(RequestsTest, ArgumentsRefusedBeforeAnythingIsSent) {
  char dir[32];
  // As long as a whole frame, so it cannot fit once the other fields and its NUL are added.
  std::string long_name(MSG_MAX, 'a');
  struct Case {
    const char* what;
    ResultCode (*call)(char* dir, const char* long_name);
    ResultCode expected;
  };
  // The flag travels as one byte, so 256 and -1 are the nearest values outside its range of 0 to
  // 255.
  const Case cases[] = {
      {"null name", [](char* d, const char*) { return mng_attach_user(nullptr, 0, nullptr, d, 32, TIMEOUT); },
       MNG_ERR_PARAM},
      {"null directory", [](char*, const char*) { return mng_prepare_user("taro", nullptr, 32, TIMEOUT); },
       MNG_ERR_PARAM},
      {"no room at all", [](char* d, const char*) { return mng_get_server_dir(d, 0, TIMEOUT); }, MNG_ERR_RANGE},
      {"flag above a byte", [](char* d, const char*) { return mng_attach_user("taro", 256, nullptr, d, 32, TIMEOUT); },
       MNG_ERR_RANGE},
      {"negative flag", [](char* d, const char*) { return mng_attach_user("taro", -1, nullptr, d, 32, TIMEOUT); },
       MNG_ERR_RANGE},
      {"no timeout", [](char*, const char*) { return mng_detach_user("taro", 0); }, MNG_ERR_RANGE},
      {"name past a frame", [](char*, const char* n) { return mng_add_user(n, TIMEOUT); }, MNG_ERR_RANGE},
      {"null status", [](char*, const char*) { return mng_get_status(nullptr, nullptr, nullptr, TIMEOUT); },
       MNG_ERR_PARAM},
      {"null information", [](char*, const char*) { return mng_get_server_info(nullptr, TIMEOUT); }, MNG_ERR_PARAM},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(dir, long_name.c_str()), c.expected) << c.what;
  mng_status status;
  Held held;
  ASSERT_EQ(status_of(&status, &held), MNG_OK);
  EXPECT_EQ(held, (Held{{getpid(), {}}})) << "only the status request reached the daemon";
}

TEST_F(RequestsTest, ADirectoryLongerThanTheBufferIsARangeErrorAndLeavesItEmpty) {
  char dir[10];
  memset(dir, 'x', sizeof dir);
  EXPECT_EQ(mng_get_server_dir(dir, sizeof dir, TIMEOUT), MNG_ERR_RANGE);
  EXPECT_EQ(dir[0], '\0');
  // sizeof a literal counts its NUL: 23 characters and 1 make 24 bytes, the smallest buffer that
  // will do.
  char exact[sizeof "/opt/vimuzo/lib/server/"];
  EXPECT_EQ(mng_get_server_dir(exact, sizeof exact, TIMEOUT), MNG_OK);
  EXPECT_STREQ(exact, "/opt/vimuzo/lib/server/");
}

TEST_F(RequestsTest, TheVisitorStopsTheWalk) {
  ASSERT_EQ(mng_add_user("taro", TIMEOUT), MNG_OK);
  char dir[MNG_DIR_MAX];
  ASSERT_EQ(mng_attach_user("taro", 0, nullptr, dir, sizeof dir, TIMEOUT), MNG_OK);
  // A second process holding the name, alive until its pipe closes.
  int attached[2], done[2];
  ASSERT_EQ(pipe(attached), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child must give up its own copy of the write end, or its read of done would never see
    // end of file.
    close(done[1]);
    char ok = mng_attach_user("taro", 0, nullptr, dir, sizeof dir, TIMEOUT) == MNG_OK ? 'y' : 'n';
    // _exit leaves at once, so the child does not go on into the test framework's code inherited
    // from the parent.
    if (write(attached[1], &ok, 1) != 1) _exit(1);
    char byte;
    _exit(read(done[0], &byte, 1) == 0 ? 0 : 1);
  }
  // With this copy closed, the read below returns 0 instead of waiting for ever if the child ends
  // without reporting.
  close(attached[1]);
  close(done[0]);
  char ok = 0;
  // Waits until the child has attached, so that two processes hold the name when the status is
  // asked for.
  EXPECT_EQ(read(attached[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');

  int calls = 0;
  mng_status status;
  // The visitor returns the new count, 1 at the first process, and a value other than 0 ends the
  // walk. Stopping is no error, and status.processes still counts both.
  EXPECT_EQ(mng_get_status(
                &status, [](void* c, int32_t, int, const char* const*) { return ++*static_cast<int*>(c); },
                &calls, TIMEOUT),
            MNG_OK);
  EXPECT_EQ(status.processes, 2);
  EXPECT_EQ(calls, 1);
  // Closing the last write end lets the child's read return 0, and it exits with code 0.
  close(done[1]);
  close(attached[0]);
  int code = -1;
  EXPECT_EQ(waitpid(child, &code, 0), child);
  EXPECT_EQ(code, 0);
}

// The sandbox is used without starting a daemon, which leaves SOCKET_PATH free for the test's own
// listener.
class StrangeReplyTest : public SandboxTest {};

// Replies that a sound daemon never sends are no reply to the caller: a
// reply to another request, a directory without its NUL, a reply cut
// inside its fixed fields.
TEST_F(StrangeReplyTest, AReplyThatDoesNotDecodeIsAnIoError) {
  auto reply = [](int code, const std::string& tail) {
    std::string bytes(1, static_cast<char>(code));
    // The length is given because the bytes contain NULs, at the first of which a plain C string
    // would end.
    bytes += std::string("\x01\0\0\0", 4) + tail;
    return bytes;
  };
  // The second answer is 1 + 4 + 4 + (MSG_MAX - 9) = MSG_MAX bytes, with no room for a NUL. The
  // third ends after two of the pid's four bytes.
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"a detach's reply to the attach", reply(REQ_DETACH_USER + REPLY_CODE_OFFSET, "")},
      {"a directory that fills the frame", reply(REQ_ATTACH_USER + REPLY_CODE_OFFSET, std::string("\x01\0\0\0", 4) + std::string(MSG_MAX - 9, 'd'))},
      {"no daemon pid", reply(REQ_ATTACH_USER + REPLY_CODE_OFFSET, std::string("\x01\0", 2))},
  };
  ASSERT_TRUE(make_dirs(RUN_DIR, 0700));
  for (const Case& c : cases) {
    // Listening starts before the thread and the client call, so a connection made before accept4
    // runs waits in the queue instead of being refused.
    int listener = sock_listen(SOCKET_PATH);
    ASSERT_GE(listener, 0);
    std::string request;
    std::thread daemon([&] {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char bytes[MSG_MAX];
      ssize_t n = fd >= 0 ? recv(fd, bytes, sizeof bytes, 0) : -1;
      if (n > 0) {
        request.assign(bytes, static_cast<size_t>(n));
        EXPECT_EQ(send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.answer.size()));
      }
      if (fd >= 0) close(fd);
    });
    char dir[MNG_DIR_MAX];
    // Neither 0 nor the pid in the replies, so the check below shows that the failed call resets
    // it.
    int32_t pid = 5;
    EXPECT_EQ(mng_attach_user("taro", 7, &pid, dir, sizeof dir, TIMEOUT), MNG_ERR_IO) << c.what;
    EXPECT_STREQ(dir, "") << c.what;
    EXPECT_EQ(pid, 0) << c.what;
    // The thread writes request, so it may be read only after the join.
    daemon.join();
    // The frame as the protocol lays it out: the unused value, then the flag.
    EXPECT_EQ(request, as_string(frame(REQ_ATTACH_USER, getpid(), std::string(4, '\0') + "\x07" + z("taro"))));
    // Frees the path for the next case's listener.
    sock_unlisten(listener, SOCKET_PATH);
  }
}

class UnreachableTest : public SandboxTest {};

TEST_F(UnreachableTest, NotRunningAndNotRootAreToldApart) {
  char dir[MNG_DIR_MAX];
  EXPECT_EQ(mng_get_server_dir(dir, sizeof dir, TIMEOUT), MNG_ERR_CONNECT) << "no daemon";

  if (!sandbox::real_root()) return sandbox::skip_or_fail("needs host root to call as another user");
  sandbox::install_fixture_tree();
  sandbox::start_serving();
  // A fatal failure inside a helper ends only that helper, so the test has to look for it and stop
  // here.
  if (HasFatalFailure()) return;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // Remains if the ids cannot be changed, so that failure is not mistaken for MNG_ERR_ACCESS.
    ResultCode result = MNG_ERR_PARAM;
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (setgid(65534) == 0 && setuid(65534) == 0) result = mng_get_server_dir(dir, sizeof dir, TIMEOUT);
    // An exit status carries only 8 bits, so the full result goes through the pipe.
    ssize_t written = write(pipe_fds[1], &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
  }
  close(pipe_fds[1]);
  ResultCode result = 0;
  EXPECT_EQ(read(pipe_fds[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(result, MNG_ERR_ACCESS) << mng_result_name(result);
  EXPECT_EQ(mng_get_server_dir(dir, sizeof dir, TIMEOUT), MNG_OK) << "root reaches it";
}

}  // namespace
