// A check of bench/run.sh from outside it, as a user comparing the daemon
// with a bare server would measure: it shares no code with the load
// generator or the daemon, and its requests are written out byte by byte
// here.
//
//   vimu_outside serve SOCKET
//       The bare server: one thread; accept, one receive, a 5-byte reply
//       (the code plus 64 and result 1), close. Nothing before the accept.
//   vimu_outside load SOCKET SCENARIO PROCESSES REQUESTS [NAME]
//       PROCESSES forked callers, each making REQUESTS requests, one
//       connection per request (a pair counts as two), after a common
//       start. SCENARIO: info, attach (attach+detach of NAME), prepare
//       (of NAME), add (adds NAME once, for the set-up). Prints
//       "rps=N seconds=S errors=E"; any wrong reply makes the status 1.
//   vimu_outside stop SOCKET
//       Asks the daemon to stop.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char INFO = 4, ATTACH = 7, DETACH = 8, ADD = 33, PREPARE = 35, STOP = 38;
constexpr int REPLY_MAX = 4096;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_string(Bytes* b, const std::string& s) {
  b->insert(b->end(), s.begin(), s.end());
  b->push_back(0);
}

Bytes request(unsigned char code, const std::string& name) {
  Bytes b{code};
  put32(&b, static_cast<uint32_t>(getpid()));
  if (code == ATTACH) {
    put32(&b, 0);
    b.push_back(0);
  } else if (code == DETACH) {
    put32(&b, 0);
  }
  if (code != INFO && code != STOP) put_string(&b, name);
  if (code == ADD) put_string(&b, "");
  return b;
}

sockaddr_un address(const char* path, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof a.sun_path) {
    fprintf(stderr, "vimu_outside: socket path too long\n");
    exit(2);
  }
  memcpy(a.sun_path, path, n);
  *length = static_cast<socklen_t>(sizeof a.sun_family + n);
  return a;
}

// One request on its own connection; true when the reply carries the
// request's code plus 64 and result 1 (an empty reply for stop).
bool exchange(const char* path, const Bytes& req) {
  socklen_t length;
  sockaddr_un a = address(path, &length);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  unsigned char reply[REPLY_MAX];
  size_t got = 0;
  while (ok) {
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || got + static_cast<size_t>(n) >= sizeof reply) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) return false;
  if (req[0] == STOP) return got == 0;
  return got >= 5 && reply[0] == req[0] + 64 && reply[1] == 1 && reply[2] == 0 && reply[3] == 0 &&
         reply[4] == 0;
}

int serve(const char* path) {
  socklen_t length;
  sockaddr_un a = address(path, &length);
  unlink(path);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
      listen(listener, 5) != 0) {
    fprintf(stderr, "vimu_outside: cannot listen at %s: %s\n", path, strerror(errno));
    return 1;
  }
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    unsigned char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (buffer[0] == STOP) break;
      unsigned char reply[5] = {static_cast<unsigned char>(buffer[0] + 64), 1, 0, 0, 0};
      (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    }
    close(fd);
  }
  unlink(path);
  return 0;
}

struct Report {
  int64_t start, end;
  long errors;
};

int load(const char* path, const std::string& scenario, int processes, long requests,
         const std::string& name) {
  std::vector<unsigned char> steps;
  if (scenario == "info") steps = {INFO};
  else if (scenario == "attach") steps = {ATTACH, DETACH};
  else if (scenario == "prepare") steps = {PREPARE};
  else if (scenario == "add") return exchange(path, request(ADD, name)) ? 0 : 1;
  else return 2;

  auto* reports = static_cast<Report*>(mmap(nullptr, sizeof(Report) * processes,
                                            PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                            -1, 0));
  int go[2], ready[2];
  if (reports == MAP_FAILED || pipe(go) != 0 || pipe(ready) != 0) return 2;
  for (int i = 0; i < processes; ++i) {
    if (fork() == 0) {
      close(go[1]);
      Bytes reqs[2];
      for (size_t s = 0; s < steps.size(); ++s) reqs[s] = request(steps[s], name);
      // A few requests first, so the daemon has registered this caller.
      long errors = 0;
      for (int w = 0; w < 10; ++w) {
        for (size_t s = 0; s < steps.size(); ++s) errors += !exchange(path, reqs[s]);
      }
      char byte = 0;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 0) _exit(2);
      Report& r = reports[i];
      r.start = now_ns();
      for (long n = 0; n < requests;) {
        for (size_t s = 0; s < steps.size(); ++s, ++n) errors += !exchange(path, reqs[s]);
      }
      r.end = now_ns();
      r.errors = errors;
      _exit(0);
    }
  }
  close(go[0]);
  close(ready[1]);
  char byte;
  for (int i = 0; i < processes; ++i) {
    if (read(ready[0], &byte, 1) != 1) return 2;
  }
  close(go[1]);  // the start: every caller's read ends at once
  int failed = 0;
  for (int i = 0; i < processes; ++i) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  int64_t start = INT64_MAX, end = 0;
  long errors = 0;
  for (int i = 0; i < processes; ++i) {
    start = std::min(start, reports[i].start);
    end = std::max(end, reports[i].end);
    errors += reports[i].errors;
  }
  double seconds = static_cast<double>(end - start) / 1e9;
  long total = requests * processes;
  printf("rps=%.0f seconds=%.3f errors=%ld\n", seconds > 0 ? total / seconds : 0.0, seconds,
         errors);
  return failed || errors != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "stop" && argc == 3) return exchange(argv[2], request(STOP, "")) ? 0 : 1;
  if (mode == "load" && (argc == 6 || argc == 7)) {
    int processes = atoi(argv[4]);
    long requests = atol(argv[5]);
    if (processes >= 1 && processes <= 64 && requests >= 1) {
      return load(argv[2], argv[3], processes, requests, argc == 7 ? argv[6] : "");
    }
  }
  fprintf(stderr,
          "usage: vimu_outside serve SOCKET | stop SOCKET\n"
          "       vimu_outside load SOCKET info|attach|prepare|add PROCESSES REQUESTS [NAME]\n");
  return 2;
}
