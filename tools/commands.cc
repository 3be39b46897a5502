#include "tools/commands.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/paths.h"
#include "tools/frames.h"
#include "tools/printable.h"
#include "vimu/client.h"
#include "vimu/protocol.h"

namespace {

// Adding a user copies files into a new directory; give the daemon time.
constexpr int REPLY_TIMEOUT_MS = 10000;
constexpr int STOP_POLL_MS = 20;

struct Reply {
  ResultCode result = MNG_ERR_IO;
  unsigned char bytes[MSG_MAX];
};

// One request; the buffer starts zeroed, so every string read from it ends
// inside it unless the daemon filled all of it.
void ask(const unsigned char* request, int length, Reply* reply) {
  memset(reply->bytes, 0, sizeof reply->bytes);
  reply->result =
      client_request(0, 0, request, length, reply->bytes, sizeof reply->bytes, REPLY_TIMEOUT_MS);
  // client_request leaves the reply code in byte 0 only for MNG_OK.
  if (reply->result == MNG_OK && reply->bytes[0] != request[0] + REPLY_CODE_OFFSET) {
    reply->result = MNG_ERR_IO;
  }
}

int fail(const std::string& what, ResultCode result) {
  if (result == MNG_ERR_CONNECT) {
    fprintf(stderr, "vimumngctl: %s: the daemon cannot be reached: %s\n", what.c_str(),
            mng_result_name(result));
    return TOOL_EXIT_USAGE;
  }
  fprintf(stderr, "vimumngctl: %s: %s\n", what.c_str(), mng_result_name(result));
  return TOOL_EXIT_FAILED;
}

int bad_name(const char* command) {
  fprintf(stderr, "vimumngctl %s: the user name must be 1 to %d bytes\n", command, TOOL_NAME_MAX);
  return TOOL_EXIT_USAGE;
}

// Sends a name request; the command's failure line unless MNG_OK.
bool ask_for_user(int code, const char* command, const char* name, Reply* reply, int* status) {
  unsigned char request[MSG_MAX];
  int length = frame_name_request(code, static_cast<int32_t>(getpid()), name, request);
  if (length == 0) {
    *status = bad_name(command);
    return false;
  }
  ask(request, length, reply);
  if (reply->result != MNG_OK) {
    *status = fail(std::string(command) + " " + printable(name), reply->result);
    return false;
  }
  return true;
}

// add and delete: one request, then "<done> NAME".
int change_user(int code, const char* command, const char* done, const char* name) {
  Reply reply;
  int status = TOOL_EXIT_FAILED;
  if (!ask_for_user(code, command, name, &reply, &status)) return status;
  printf("%s %s\n", done, printable(name).c_str());
  return TOOL_EXIT_OK;
}

void sleep_ms(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool socket_gone() {
  struct stat st;
  return lstat(SOCKET_PATH, &st) != 0 && errno == ENOENT;
}

}  // namespace

int cmd_add(const char* name) { return change_user(REQ_ADD_USER, "add", "added", name); }

int cmd_delete(const char* name) { return change_user(REQ_DELETE_USER, "delete", "deleted", name); }

int cmd_prepare(const char* name) {
  Reply reply;
  int status = TOOL_EXIT_FAILED;
  if (!ask_for_user(REQ_PREPARE_USER, "prepare", name, &reply, &status)) return status;
  const char* echoed = reply_string(reply.bytes, MSG_MAX, 5);
  const char* dir = echoed ? reply_string(reply.bytes, MSG_MAX, 5 + static_cast<int>(strlen(echoed)) + 1)
                           : nullptr;
  if (dir == nullptr || dir[0] == '\0') {
    return fail("prepare " + printable(name) + ": reply without a directory", MNG_ERR_IO);
  }
  printf("%s\n", printable(dir).c_str());
  return TOOL_EXIT_OK;
}

int cmd_info() {
  unsigned char request[MSG_MAX];
  int32_t pid = static_cast<int32_t>(getpid());
  Reply dir_reply;
  ask(request, frame_pid_request(REQ_GET_SERVER_DIR, pid, request), &dir_reply);
  if (dir_reply.result != MNG_OK) return fail("info: server directory", dir_reply.result);
  Reply info;
  ask(request, frame_pid_request(REQ_GET_SERVER_INFO, pid, request), &info);
  if (info.result != MNG_OK) return fail("info: server information", info.result);

  const char* dir = reply_string(dir_reply.bytes, MSG_MAX, 5);
  const char* host = reply_string(info.bytes, MSG_MAX, 13);
  int32_t version = 0;
  int32_t capacity = 0;
  if (dir == nullptr || host == nullptr || get_le32(info.bytes + 5, &version) != MNG_OK ||
      get_le32(info.bytes + 9, &capacity) != MNG_OK) {
    return fail("info: malformed reply", MNG_ERR_IO);
  }
  printf("server directory: %s\n", printable(dir).c_str());
  printf("format version: 0x%08X\n", static_cast<unsigned>(version));
  printf("slot capacity: %d\n", capacity);
  printf("host name: %s\n", printable(host).c_str());
  return TOOL_EXIT_OK;
}

int cmd_stop(int wait_ms) {
  unsigned char request[MSG_MAX];
  Reply reply;
  ask(request, frame_pid_request(REQ_STOP, static_cast<int32_t>(getpid()), request), &reply);
  if (reply.result == MNG_ERR_CONNECT) return fail("stop", reply.result);
  // The daemon closes the connection without a reply; byte 0 still 0
  // means the request never went out.
  if (reply.result != MNG_OK && reply.bytes[0] != REPLY_FAILED) return fail("stop", reply.result);
  for (int waited = 0; !socket_gone(); waited += STOP_POLL_MS) {
    if (waited >= wait_ms) {
      fprintf(stderr, "vimumngctl: stop: the daemon's socket is still there after %d ms: %s\n",
              wait_ms, mng_result_name(MNG_ERR_TIMEOUT));
      return TOOL_EXIT_FAILED;
    }
    sleep_ms(STOP_POLL_MS);
  }
  printf("stopped\n");
  return TOOL_EXIT_OK;
}
