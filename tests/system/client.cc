// A client program of the vimu service as users' programs are built:
// against the installed libvimu-dev, with
//   c++ client.cc $(pkg-config --cflags --libs vimu)
// Usage:
//   client life NAME         attach to NAME, prepare it, detach
//   client hold NAME         attach, print "holding NAME", detach when
//                            standard input ends
//   client cost NAME COUNT   COUNT prepares of NAME, then the median time
//                            of one request in microseconds
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vimu/vimu.h>

namespace {

constexpr int TIMEOUT_MS = 10000;

// A request of code for name: code, pid, the fields before the name that
// the daemon ignores (attach: 4 bytes and a flag; detach: 4 bytes), the
// name and its NUL. 0 when the name does not fit.
int frame(int code, const char* name, unsigned char* out) {
  int offset = code == REQ_ATTACH_USER ? 10 : code == REQ_DETACH_USER ? 9 : 5;
  size_t length = strlen(name);
  if (length == 0 || offset + length + 1 > static_cast<size_t>(MSG_MAX)) return 0;
  memset(out, 0, static_cast<size_t>(offset));
  out[0] = static_cast<unsigned char>(code);
  put_le32(static_cast<int32_t>(getpid()), out + 1);
  memcpy(out + offset, name, length + 1);
  return offset + static_cast<int>(length) + 1;
}

// One request; says what failed on standard error.
bool ask(int code, const char* what, const char* name) {
  unsigned char request[MSG_MAX];
  unsigned char reply[MSG_MAX];
  int length = frame(code, name, request);
  if (length == 0) {
    fprintf(stderr, "client: the name does not fit a request\n");
    return false;
  }
  ResultCode result = client_request(0, 0, request, length, reply, sizeof reply, TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "client: %s %s: %s\n", what, name, mng_result_name(result));
    return false;
  }
  printf("%s %s\n", what, name);
  fflush(stdout);
  return true;
}

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int cost(const char* name, int count) {
  unsigned char request[MSG_MAX];
  unsigned char reply[MSG_MAX];
  int length = frame(REQ_PREPARE_USER, name, request);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    double start = now_us();
    ResultCode result = client_request(0, 0, request, length, reply, sizeof reply, TIMEOUT_MS);
    times.push_back(now_us() - start);
    if (result != MNG_OK) {
      fprintf(stderr, "client: prepare %s: %s\n", name, mng_result_name(result));
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  printf("%.1f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "life") == 0) {
    bool ok = ask(REQ_ATTACH_USER, "attached", argv[2]) && ask(REQ_PREPARE_USER, "prepared", argv[2]) &&
              ask(REQ_DETACH_USER, "detached", argv[2]);
    return ok ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "hold") == 0) {
    if (!ask(REQ_ATTACH_USER, "holding", argv[2])) return 1;
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return ask(REQ_DETACH_USER, "detached", argv[2]) ? 0 : 1;
  }
  if (argc == 4 && strcmp(argv[1], "cost") == 0 && atoi(argv[3]) > 0) return cost(argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: client life|hold NAME, client cost NAME COUNT\n");
  return 2;
}
