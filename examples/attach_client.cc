// A small client of the library layer, as a conversion-service client
// program would use it: attach to a user (hold the name and learn the
// user's directory), wait, detach. Build against an installed tree with
//   c++ attach_client.cc $(pkg-config --cflags --libs vimu)
// Usage: attach_client NAME [SECONDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vimu/vimu.h>

namespace {

constexpr int TIMEOUT_MS = 5000;

// Attach and detach frames: code, pid, a 32-bit value the daemon ignores,
// (attach only) a flag byte, then the name and its NUL.
int name_frame(int code, const char* name, unsigned char* out) {
  size_t length = strlen(name);
  int offset = code == REQ_ATTACH_USER ? 10 : 9;
  if (length == 0 || offset + length + 1 > static_cast<size_t>(MSG_MAX)) return 0;
  memset(out, 0, static_cast<size_t>(offset));
  out[0] = static_cast<unsigned char>(code);
  put_le32(static_cast<int32_t>(getpid()), out + 1);
  memcpy(out + offset, name, length + 1);
  return offset + static_cast<int>(length) + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s NAME [SECONDS]\n", argv[0]);
    return 2;
  }
  int seconds = argc == 3 ? atoi(argv[2]) : 0;
  unsigned char request[MSG_MAX];
  unsigned char reply[MSG_MAX];

  int length = name_frame(REQ_ATTACH_USER, argv[1], request);
  if (length == 0) {
    fprintf(stderr, "bad user name\n");
    return 2;
  }
  ResultCode result = client_request(0, 0, request, length, reply, sizeof reply, TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "attach %s: %s\n", argv[1], mng_result_name(result));
    return 1;
  }
  int32_t daemon_pid = 0;
  (void)get_le32(reply + 5, &daemon_pid);
  reply[MSG_MAX - 1] = '\0';
  printf("attached %s (daemon %d): %s\n", argv[1], daemon_pid,
         reinterpret_cast<const char*>(reply + 9));
  fflush(stdout);
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));

  length = name_frame(REQ_DETACH_USER, argv[1], request);
  result = client_request(0, 0, request, length, reply, sizeof reply, TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "detach %s: %s\n", argv[1], mng_result_name(result));
    return 1;
  }
  printf("detached %s\n", argv[1]);
  return 0;
}
