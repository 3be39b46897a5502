// Load generator for the daemon's request socket. N client processes
// (forked) each make requests in a loop, one per connection as every client
// of the daemon does: connect, send one request, read the reply until end
// of file, close. It counts requests per second and the latency of each
// request, and checks every reply; a wrong reply is an error and makes the
// exit status 1.
//
// Before measuring it can spawn R sleeping child processes and make one
// request for each of their pids, so that the daemon holds R live
// registered clients whose liveness every request tests.
//
// Output: one line of key=value pairs, for scripts (bench/run.sh). In a
// scenario of two requests, pair_p50_us and pair_p99_us are about the
// round: the first request's latency plus the second's, on the same user.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/unique_fd.h"
#include "bench/sleepers.h"
#include "bench/user_names.h"
#include "vimu/protocol.h"

namespace {

constexpr char DEFAULT_SOCKET[] = "/var/run/vimuserver/vimuusermanagedaemon";
constexpr char RUN_LOCK[] = "/var/run/vimuserver/cvimumngdaemonx.dat";
constexpr char USERS_DIR[] = "/var/opt/vimuzo/users/";
constexpr int REPLY_WAIT_MS = 10000;
constexpr int WARMUP_ROUNDS = 20;
constexpr int MAX_CLIENTS = 64;
constexpr int MAX_REGISTERED = 100000;
constexpr int MAX_SILENT = 4000;
// Samples kept per client; a run that makes more stops counting there.
constexpr size_t MAX_SAMPLES = size_t{1} << 22;
constexpr size_t ERROR_TEXT = 256;

using Bytes = std::vector<unsigned char>;

enum Kind : uint8_t { INFO, ATTACH, DETACH, ADD, DELETE, PREPARE, KINDS };
constexpr const char* KIND_NAMES[KINDS] = {"info", "attach", "detach", "add", "delete", "prepare"};
constexpr int KIND_CODES[KINDS] = {REQ_GET_SERVER_INFO, REQ_ATTACH_USER, REQ_DETACH_USER,
                                    REQ_ADD_USER, REQ_DELETE_USER, REQ_PREPARE_USER};

// A scenario is one or two requests made in turn by each client.
struct Scenario {
  const char* name;
  std::vector<Kind> steps;
};
const Scenario SCENARIOS[] = {
    {"info", {INFO}},
    {"attach", {ATTACH, DETACH}},
    {"adddel", {ADD, DELETE}},
    {"prepare", {PREPARE}},
};

struct Options {
  std::string scenario = "info";
  std::string socket_path = DEFAULT_SOCKET;
  int clients = 1;
  double seconds = 2.0;
  long requests = 0;      // per client; 0: as many as fit in seconds
  int registered = 0;     // live sleeping processes to register first
  int silent = 0;         // connections held open without a request while measuring
  long users = 10;        // attach picks among the first users names
  long first = 0;         // build: first user index
  std::string user;       // attach and prepare: this user instead
  bool bare = false;      // the other end is the bare server
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

Bytes frame(int code, int32_t pid) {
  Bytes b(5);
  b[0] = static_cast<unsigned char>(code);
  put_le32(pid, b.data() + 1);
  return b;
}

void append_int(Bytes* b, int32_t value) {
  size_t at = b->size();
  b->resize(at + 4);
  put_le32(value, b->data() + at);
}

void append_string(Bytes* b, const std::string& s) {
  b->insert(b->end(), s.begin(), s.end());
  b->push_back(0);
}

Bytes build_request(Kind kind, int32_t pid, const std::string& name) {
  Bytes b = frame(KIND_CODES[kind], pid);
  switch (kind) {
    case INFO:
      break;
    case ATTACH:
      append_int(&b, 0);
      b.push_back(0);  // flag byte
      append_string(&b, name);
      break;
    case DETACH:
      append_int(&b, 0);
      append_string(&b, name);
      break;
    case ADD:
      append_string(&b, name);
      append_string(&b, "");
      break;
    case DELETE:
    case PREPARE:
      append_string(&b, name);
      break;
    case KINDS:
      break;
  }
  return b;
}

// How a caller waits for the reply: with poll for input, as the library's
// client routine does, or (--wait recv) blocked in recv with no time-out,
// as a plain client does; the server's receive of the request wakes a
// caller blocked in recv once for nothing, and one that polls not.
bool wait_in_recv = false;

// One request on a fresh connection: connect, send, read until end of
// file, close. False with the reason when any step fails.
bool exchange(const std::string& path, const Bytes& request, Bytes* reply, std::string* why) {
  reply->clear();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *why = "socket path too long";
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(sizeof addr.sun_family + path.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *why = std::string("connect: ") + strerror(errno);
    return false;
  }
  ssize_t sent;
  do {
    sent = send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) {
    *why = std::string("send: ") + strerror(errno);
    return false;
  }
  unsigned char buffer[MSG_MAX * 2];
  for (;;) {
    if (!wait_in_recv) {
      pollfd p{fd.get(), POLLIN, 0};
      int ready = poll(&p, 1, REPLY_WAIT_MS);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        *why = "no reply in time";
        return false;
      }
    }
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("recv: ") + strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (reply->size() + static_cast<size_t>(n) > MSG_MAX) {
      *why = "reply longer than MSG_MAX";
      return false;
    }
    reply->insert(reply->end(), buffer, buffer + n);
  }
}

int32_t le32_at(const Bytes& b, size_t at) {
  int32_t v = 0;
  (void)get_le32(b.data() + at, &v);
  return v;
}

// The NUL-ended string at *at, advancing *at past its NUL; false when no
// NUL ends it inside the reply.
bool take_string(const Bytes& b, size_t* at, std::string* out) {
  if (*at >= b.size()) return false;
  const void* nul = memchr(b.data() + *at, 0, b.size() - *at);
  if (nul == nullptr) return false;
  size_t end = static_cast<size_t>(static_cast<const unsigned char*>(nul) - b.data());
  out->assign(reinterpret_cast<const char*>(b.data() + *at), end - *at);
  *at = end + 1;
  return true;
}

// Checks that reply is the right answer to a successful request of kind
// for name; the reason in *why when it is not.
bool check_reply(Kind kind, const Bytes& request, const Bytes& reply, const std::string& name,
                 bool bare, std::string* why) {
  char text[ERROR_TEXT];
  if (reply.size() < 5 || reply[0] != KIND_CODES[kind] + REPLY_CODE_OFFSET) {
    snprintf(text, sizeof text, "%s: reply of %zu bytes, code %d", KIND_NAMES[kind], reply.size(),
             reply.empty() ? -1 : reply[0]);
    *why = text;
    return false;
  }
  int32_t result = le32_at(reply, 1);
  if (result != MNG_OK) {
    snprintf(text, sizeof text, "%s %s: result %s (%d)", KIND_NAMES[kind], name.c_str(),
             mng_result_name(result), result);
    *why = text;
    return false;
  }
  if (bare) {
    if (reply.size() == request.size()) return true;
    *why = "bare server: reply size differs from the request";
    return false;
  }
  const std::string user_dir = std::string(USERS_DIR) + name + "/";
  size_t at = 5;
  std::string s1, s2;
  bool ok = false;
  switch (kind) {
    case INFO:
      ok = reply.size() >= 14 && le32_at(reply, 5) == static_cast<int32_t>(FORMAT_VERSION) &&
           (at = 13, take_string(reply, &at, &s1)) && at == reply.size();
      break;
    case ATTACH:
      ok = reply.size() >= 10 && (at = 9, take_string(reply, &at, &s1)) && at == reply.size() &&
           s1 == user_dir;
      break;
    case DETACH:
      ok = reply.size() == 5;
      break;
    case ADD:
      ok = take_string(reply, &at, &s1) && take_string(reply, &at, &s2) && at == reply.size() &&
           s1 == name && s2.empty();
      break;
    case DELETE:
      ok = take_string(reply, &at, &s1) && at == reply.size() && s1 == name;
      break;
    case PREPARE:
      ok = take_string(reply, &at, &s1) && take_string(reply, &at, &s2) && at == reply.size() &&
           s1 == name && s2 == user_dir;
      break;
    case KINDS:
      break;
  }
  if (!ok) {
    snprintf(text, sizeof text, "%s %s: malformed reply of %zu bytes", KIND_NAMES[kind],
             name.c_str(), reply.size());
    *why = text;
  }
  return ok;
}

// One request checked; false with the reason on any fault.
bool request_once(const Options& o, Kind kind, int32_t pid, const std::string& name,
                  std::string* why) {
  Bytes request = build_request(kind, pid, name);
  Bytes reply;
  return exchange(o.socket_path, request, &reply, why) &&
         check_reply(kind, request, reply, name, o.bare, why);
}

// What each client process reports, in memory shared with the parent.
struct ClientReport {
  int64_t start_ns;
  int64_t end_ns;
  uint64_t requests;  // measured requests, also those past MAX_SAMPLES
  uint64_t samples;
  uint64_t pairs;     // rounds of two requests whose both latencies were kept
  uint64_t errors;
  char error[ERROR_TEXT];
};

struct Shared {
  ClientReport* reports = nullptr;
  uint32_t* latency_ns = nullptr;  // MAX_SAMPLES per client
  uint32_t* pair_ns = nullptr;     // MAX_SAMPLES per client
  uint8_t* kinds = nullptr;
  size_t bytes = 0;
  void* base = nullptr;

  bool map(int clients) {
    size_t n = static_cast<size_t>(clients);
    size_t report_bytes = (n * sizeof(ClientReport) + 4095) / 4096 * 4096;
    bytes = report_bytes + n * MAX_SAMPLES * (2 * sizeof(uint32_t) + 1);
    // Untouched pages of a no-reserve mapping cost nothing.
    base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                -1, 0);
    if (base == MAP_FAILED) return false;
    auto* p = static_cast<unsigned char*>(base);
    reports = reinterpret_cast<ClientReport*>(p);
    latency_ns = reinterpret_cast<uint32_t*>(p + report_bytes);
    pair_ns = latency_ns + n * MAX_SAMPLES;
    kinds = p + report_bytes + n * MAX_SAMPLES * 2 * sizeof(uint32_t);
    return true;
  }
  ~Shared() {
    if (base != nullptr && base != MAP_FAILED) munmap(base, bytes);
  }
};

// Name of the user a step works on: attach and prepare use --user or a
// random one of the database's users; add and delete a name of their own.
std::string step_name(const Options& o, Kind kind, std::mt19937_64& rng, long round) {
  switch (kind) {
    case ATTACH:
    case DETACH:
    case PREPARE:
      if (!o.user.empty()) return o.user;
      return bench_user_name(static_cast<long>(rng() % static_cast<uint64_t>(o.users)));
    case ADD:
    case DELETE:
      return "t" + std::to_string(getpid()) + "x" + std::to_string(round);
    default:
      return "";
  }
}

// The loop of one client process: a warm-up, then, once every client is
// warm (ready_fd, go_fd), rounds of the scenario's steps until the time or
// the count is up, always ending on a whole round.
void run_client(const Options& o, const Scenario& sc, int index, int ready_fd, int go_fd,
                const Shared& shared) {
  ClientReport* report = &shared.reports[index];
  uint32_t* latency = shared.latency_ns + static_cast<size_t>(index) * MAX_SAMPLES;
  uint8_t* kinds = shared.kinds + static_cast<size_t>(index) * MAX_SAMPLES;
  uint32_t* pair = shared.pair_ns + static_cast<size_t>(index) * MAX_SAMPLES;
  std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919 + 17);
  const int32_t pid = static_cast<int32_t>(getpid());
  std::string why;
  std::string kept_name;

  auto fail = [&](const std::string& text) {
    if (report->errors++ == 0) snprintf(report->error, sizeof report->error, "%s", text.c_str());
  };
  for (int r = 0; r < WARMUP_ROUNDS; ++r) {
    for (Kind kind : sc.steps) {
      if (kind != DETACH && kind != DELETE) kept_name = step_name(o, kind, rng, -1 - r);
      if (!request_once(o, kind, pid, kept_name, &why)) fail("warm-up " + why);
    }
  }
  // The go signal carries the common deadline.
  const char ready = 1;
  int64_t deadline_ns = 0;
  if (write(ready_fd, &ready, 1) != 1 ||
      read(go_fd, &deadline_ns, sizeof deadline_ns) != sizeof deadline_ns) {
    _exit(2);  // counted as a failed client
  }
  report->start_ns = now_ns();
  for (long round = 0;; ++round) {
    bool done = o.requests > 0 ? static_cast<long>(report->requests) >= o.requests
                               : now_ns() >= deadline_ns;
    if (done) break;
    int64_t round_ns = 0;
    size_t sampled = 0;
    for (Kind kind : sc.steps) {
      // The second step of a pair works on the first step's user.
      if (kind != DETACH && kind != DELETE) kept_name = step_name(o, kind, rng, round);
      Bytes request = build_request(kind, pid, kept_name);
      Bytes reply;
      int64_t t0 = now_ns();
      bool ok = exchange(o.socket_path, request, &reply, &why);
      int64_t t1 = now_ns();
      if (ok) ok = check_reply(kind, request, reply, kept_name, o.bare, &why);
      if (!ok) fail(why);
      if (report->samples < MAX_SAMPLES) {
        int64_t ns = t1 - t0;
        latency[report->samples] = static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX));
        kinds[report->samples] = kind;
        ++report->samples;
        round_ns += ns;
        ++sampled;
      }
      ++report->requests;
    }
    if (sc.steps.size() == 2 && sampled == 2 && report->pairs < MAX_SAMPLES) {
      pair[report->pairs++] = static_cast<uint32_t>(std::min<int64_t>(round_ns, UINT32_MAX));
    }
  }
  report->end_ns = now_ns();
}

// Opens o.silent connections that send nothing into *held; false with the
// reason said when one cannot be made.
bool connect_silent(const Options& o, std::vector<UniqueFd>* held) {
  rlimit files;
  if (o.silent > 0 && getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(o.silent) + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(o.silent) + 64);
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, o.socket_path.data(), std::min(o.socket_path.size(), sizeof addr.sun_path - 1));
  for (int i = 0; i < o.silent; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fprintf(stderr, "loadgen: silent connection %d: %s\n", i, strerror(errno));
      return false;
    }
    held->push_back(std::move(fd));
  }
  return true;
}

double percentile_us(std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

const Scenario* find_scenario(const std::string& name) {
  for (const Scenario& s : SCENARIOS) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

int measure(const Options& o, const Scenario& sc) {
  Sleepers sleepers;
  if (!sleepers.spawn(o.registered)) {
    fprintf(stderr, "loadgen: cannot spawn %d sleeping processes: %s\n", o.registered,
            strerror(errno));
    return 2;
  }
  std::string why;
  for (pid_t p : sleepers.pids()) {
    if (!request_once(o, INFO, static_cast<int32_t>(p), "", &why)) {
      fprintf(stderr, "loadgen: registering pid %d: %s\n", static_cast<int>(p), why.c_str());
      return 1;
    }
  }

  Shared shared;
  if (!shared.map(o.clients)) {
    fprintf(stderr, "loadgen: mmap: %s\n", strerror(errno));
    return 2;
  }
  int go[2];
  int ready[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return 2;
  std::vector<pid_t> clients;
  for (int i = 0; i < o.clients; ++i) {
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "loadgen: fork: %s\n", strerror(errno));
      return 2;
    }
    if (child == 0) {
      close(go[1]);
      close(ready[0]);
      run_client(o, sc, i, ready[1], go[0], shared);
      _exit(0);
    }
    clients.push_back(child);
  }
  close(go[0]);
  close(ready[1]);
  // Measuring starts when every client is warm; a client that died before
  // shows as a short count here.
  char byte;
  for (int i = 0; i < o.clients && read(ready[0], &byte, 1) == 1; ++i) {
  }
  close(ready[0]);
  // Peers that connect and send nothing, all there before the measuring
  // starts; the daemon closes each at its deadline, after the run.
  std::vector<UniqueFd> silent;
  if (!connect_silent(o, &silent)) return 2;
  int64_t deadline = now_ns() + static_cast<int64_t>(o.seconds * 1e9);
  for (int i = 0; i < o.clients; ++i) {
    if (write(go[1], &deadline, sizeof deadline) != sizeof deadline) return 2;
  }
  close(go[1]);
  bool crashed = false;
  for (pid_t c : clients) {
    int status = 0;
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) crashed = true;
  }

  uint64_t requests = 0, errors = 0;
  int64_t start = INT64_MAX, end = 0;
  std::vector<uint32_t> all, pairs;
  std::vector<uint32_t> by_kind[KINDS];
  for (int i = 0; i < o.clients; ++i) {
    const ClientReport& r = shared.reports[i];
    requests += r.requests;
    errors += r.errors;
    start = std::min(start, r.start_ns);
    end = std::max(end, r.end_ns);
    if (r.errors > 0) fprintf(stderr, "loadgen: client %d: %llu errors, first: %s\n", i,
                              static_cast<unsigned long long>(r.errors), r.error);
    const uint32_t* lat = shared.latency_ns + static_cast<size_t>(i) * MAX_SAMPLES;
    const uint8_t* kinds = shared.kinds + static_cast<size_t>(i) * MAX_SAMPLES;
    for (uint64_t k = 0; k < r.samples; ++k) {
      all.push_back(lat[k]);
      by_kind[kinds[k]].push_back(lat[k]);
    }
    const uint32_t* pair = shared.pair_ns + static_cast<size_t>(i) * MAX_SAMPLES;
    pairs.insert(pairs.end(), pair, pair + r.pairs);
  }
  double seconds = end > start ? static_cast<double>(end - start) / 1e9 : 0;
  std::sort(all.begin(), all.end());
  printf("scenario=%s clients=%d registered=%d silent=%d users=%ld requests=%llu errors=%llu seconds=%.3f "
         "rps=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f",
         sc.name, o.clients, o.registered, o.silent, o.users, static_cast<unsigned long long>(requests),
         static_cast<unsigned long long>(errors), seconds,
         seconds > 0 ? static_cast<double>(requests) / seconds : 0.0, percentile_us(all, 0.50),
         percentile_us(all, 0.99), all.empty() ? 0.0 : all.back() / 1000.0);
  if (!pairs.empty()) {
    std::sort(pairs.begin(), pairs.end());
    printf(" rounds=%zu pair_p50_us=%.1f pair_p99_us=%.1f", pairs.size(), percentile_us(pairs, 0.50),
           percentile_us(pairs, 0.99));
  }
  for (int k = 0; k < KINDS; ++k) {
    if (by_kind[k].empty()) continue;
    std::sort(by_kind[k].begin(), by_kind[k].end());
    printf(" %s_p50_us=%.1f %s_p99_us=%.1f", KIND_NAMES[k], percentile_us(by_kind[k], 0.50),
           KIND_NAMES[k], percentile_us(by_kind[k], 0.99));
  }
  printf("\n");
  if (crashed) {
    fprintf(stderr, "loadgen: a client process failed\n");
    return 1;
  }
  return errors == 0 && requests > 0 ? 0 : 1;
}

// Adds the users first .. first+count-1 of the bench's naming, one request
// each, spread over the clients.
int build_users(const Options& o, long count) {
  std::vector<pid_t> children;
  for (int c = 0; c < o.clients; ++c) {
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      std::string why;
      int32_t pid = static_cast<int32_t>(getpid());
      for (long i = o.first + c; i < o.first + count; i += o.clients) {
        if (!request_once(o, ADD, pid, bench_user_name(i), &why)) {
          fprintf(stderr, "loadgen: adding user %ld: %s\n", i, why.c_str());
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  int failed = 0;
  for (pid_t c : children) {
    int status = 0;
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}

// The floor under an add + delete pair: the median time of one sync of a
// small file on the file system of dir, the kind most of the pair's syncs
// are (a rewrite in place of a few hundred bytes, then fdatasync), and the
// same with fsync after creating a new small file, the kind a new user's
// directory costs.
int sync_floor(const std::string& dir, long count) {
  const std::string path = dir + "/.vimu-bench-sync";
  std::vector<uint32_t> flush, create;
  unsigned char bytes[512];
  memset(bytes, 'x', sizeof bytes);
  for (long i = 0; i < count; ++i) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || pwrite(fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
        fdatasync(fd.get()) != 0) {
      fprintf(stderr, "loadgen: sync floor in %s: %s\n", dir.c_str(), strerror(errno));
      return 1;
    }
    bytes[0] = static_cast<unsigned char>('a' + i % 26);
    int64_t t0 = now_ns();
    bool ok = pwrite(fd.get(), bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes) &&
              fdatasync(fd.get()) == 0;
    int64_t t1 = now_ns();
    fd.reset();
    unlink(path.c_str());
    UniqueFd fresh(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ok = ok && fresh && write(fresh.get(), bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    int64_t t2 = now_ns();
    ok = ok && fsync(fresh.get()) == 0;
    int64_t t3 = now_ns();
    fresh.reset();
    unlink(path.c_str());
    if (!ok) {
      fprintf(stderr, "loadgen: sync floor in %s: %s\n", dir.c_str(), strerror(errno));
      return 1;
    }
    flush.push_back(static_cast<uint32_t>(t1 - t0));
    create.push_back(static_cast<uint32_t>(t3 - t2));
  }
  std::sort(flush.begin(), flush.end());
  std::sort(create.begin(), create.end());
  printf("scenario=syncfloor requests=%ld flush_p50_us=%.1f create_p50_us=%.1f\n", count,
         percentile_us(flush, 0.5), percentile_us(create, 0.5));
  return 0;
}

// Pid of the process holding the daemon's running lock, or -1.
long daemon_pid() { return file_lock_holder(RUN_LOCK); }

void usage() {
  fprintf(stderr,
          "usage: vimu_loadgen [options]\n"
          "  --scenario S    info | attach (attach+detach) | adddel (add+delete) | prepare\n"
          "                  | build (add users) | adduser (add --user) | stop | daemon-pid\n"
          "                  | name (print the name of bench user --first)\n"
          "                  | deluser (delete --user) | syncfloor (one small file's sync in\n"
          "                  --user, a directory; --requests times)\n"
          "  --socket PATH   request socket (default %s)\n"
          "  --clients N     concurrent client processes (1..%d, default 1)\n"
          "  --seconds S     measuring time (default 2)\n"
          "  --requests N    requests per client instead of a time\n"
          "  --registered R  live sleeping processes registered before measuring\n"
          "  --silent N      connections that send nothing, held open while measuring (0..%d)\n"
          "  --wait HOW      poll (default: as the library waits for a reply) | recv (blocked in\n"
          "                  recv, as a plain client)\n"
          "  --users U       attach picks among the first U bench users (default 10)\n"
          "  --user NAME     attach and prepare use this user\n"
          "  --first I --count N   build: add bench users I .. I+N-1\n"
          "  --bare          the server is vimu_bare_server: check only code and size\n",
          DEFAULT_SOCKET, MAX_CLIENTS, MAX_SILENT);
}

bool parse_long(const char* s, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  long count = 0;
  static const option long_options[] = {
      {"scenario", required_argument, nullptr, 's'}, {"socket", required_argument, nullptr, 'S'},
      {"clients", required_argument, nullptr, 'c'},  {"seconds", required_argument, nullptr, 't'},
      {"requests", required_argument, nullptr, 'n'},
      {"registered", required_argument, nullptr, 'r'},
      {"silent", required_argument, nullptr, 'Q'},
      {"wait", required_argument, nullptr, 'W'},
      {"users", required_argument, nullptr, 'u'},    {"user", required_argument, nullptr, 'U'},
      {"first", required_argument, nullptr, 'f'},    {"count", required_argument, nullptr, 'N'},
      {"bare", no_argument, nullptr, 'b'},           {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int opt;
  long v = 0;
  while ((opt = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
      case 's': o.scenario = optarg; break;
      case 'S': o.socket_path = optarg; break;
      case 'c': ok = parse_long(optarg, 1, MAX_CLIENTS, &v); o.clients = static_cast<int>(v); break;
      case 't': o.seconds = atof(optarg); ok = o.seconds > 0 && o.seconds <= 3600; break;
      case 'n': ok = parse_long(optarg, 1, 100000000, &o.requests); break;
      case 'r':
        ok = parse_long(optarg, 0, MAX_REGISTERED, &v);
        o.registered = static_cast<int>(v);
        break;
      case 'Q':
        ok = parse_long(optarg, 0, MAX_SILENT, &v);
        o.silent = static_cast<int>(v);
        break;
      case 'W':
        ok = strcmp(optarg, "poll") == 0 || strcmp(optarg, "recv") == 0;
        wait_in_recv = strcmp(optarg, "recv") == 0;
        break;
      case 'u': ok = parse_long(optarg, 1, 100000000, &o.users); break;
      case 'U': o.user = optarg; break;
      case 'f': ok = parse_long(optarg, 0, 100000000, &o.first); break;
      case 'N': ok = parse_long(optarg, 1, 100000000, &count); break;
      case 'b': o.bare = true; break;
      case 'h': usage(); return 0;
      default: ok = false;
    }
    if (!ok) {
      usage();
      return 2;
    }
  }
  if (optind != argc) {
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  if (o.scenario == "daemon-pid") {
    long pid = daemon_pid();
    printf("%ld\n", pid);
    return pid > 0 ? 0 : 1;
  }
  if (o.scenario == "name") {
    printf("%s\n", bench_user_name(o.first).c_str());
    return 0;
  }
  if (o.scenario == "stop") {
    Bytes reply;
    std::string why;
    return exchange(o.socket_path, frame(REQ_STOP, static_cast<int32_t>(getpid())), &reply, &why) &&
                   reply.empty()
               ? 0
               : 1;
  }
  if (o.scenario == "adduser") {
    std::string why;
    if (o.user.empty() || !request_once(o, ADD, static_cast<int32_t>(getpid()), o.user, &why)) {
      fprintf(stderr, "loadgen: adduser %s: %s\n", o.user.c_str(), why.c_str());
      return 1;
    }
    return 0;
  }
  if (o.scenario == "deluser") {
    std::string why;
    if (o.user.empty() || !request_once(o, DELETE, static_cast<int32_t>(getpid()), o.user, &why)) {
      fprintf(stderr, "loadgen: deluser %s: %s\n", o.user.c_str(), why.c_str());
      return 1;
    }
    return 0;
  }
  if (o.scenario == "syncfloor") return sync_floor(o.user, o.requests > 0 ? o.requests : 200);
  if (o.scenario == "build") {
    if (count <= 0) {
      usage();
      return 2;
    }
    return build_users(o, count);
  }
  const Scenario* sc = find_scenario(o.scenario);
  if (sc == nullptr) {
    usage();
    return 2;
  }
  return measure(o, *sc);
}
