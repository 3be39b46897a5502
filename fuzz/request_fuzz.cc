// Fuzzes the request handlers in process, with the daemon's real fixed
// paths inside a private mount namespace (fresh tmpfs on /run, /var/opt and
// /opt), so nothing of the host is touched. Input: a FuzzedDataProvider
// stream of random-length strings (a backslash followed by another byte
// ends one, two backslashes stand for one). When the input's last byte is
// odd, the first string replaces the user-info file, so that adds and
// deletes meet damaged files too; when its second bit is set, the users'
// directory is missing at the start, as on a fresh installation, and is
// there and empty otherwise. Up to MAX_REQUESTS requests follow, each
// cut to MSG_MAX bytes as the loop's single receive cuts it and given to
// the handler its first byte names. The database, the users' directories
// and the registry start empty for every input, so inputs do not depend on
// each other and a saved input reproduces on its own.
//
// Beyond the sanitizers' checks: at most one reply per request, none for a
// code without a handler, each a whole frame of the request's reply code
// with a known result; no descriptor left open once the registry is
// emptied; and nothing is created or changed outside the daemon's own
// directories, the working directory included. These checks run after
// every input by their cheap signs (the kernel's count of descriptors, the
// change times of directories that must not change), which move whenever
// the property might have broken, and in full every FULL_CHECK_EVERY
// inputs and when the run ends.
//
// The set-up is made once: the sandbox, a shared tree of the fewest files
// that still meet every kind of entry (fuzz/share/: a linked and a copied
// dictionary, a copied style, a missing dictionary and a style left as
// it is), and a snapshot of the empty database, which is put back for
// each input only where a request changed it.
//
// With VIMU_FUZZ_TRACE set, each request and its reply's result are printed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemon/dispatch.h"
#include "fuzz/fuzz_dirs.h"
#include "fuzz/fuzz_support.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"
#include "tests/support/files.h"
#include "tests/support/private_mounts.h"
#include "userdb/header.h"
#include "userdir/owner.h"
#include "vimu/protocol.h"

namespace {

constexpr int MAX_REQUESTS = 8;
// In the input's last byte, whose lowest bit says whether the user-info
// file is replaced: the users' directory is missing at the start.
constexpr uint8_t USERS_MISSING_BIT = 2;
// Room for a user-info file of some dozens of records.
constexpr size_t MAX_DATABASE = 8192;
constexpr char HARNESS_DIR[] = "/run/vimu-fuzz";
constexpr char ETC_PATH[] = "/run/vimu-fuzz/etc";
// The working directory while handlers run: a relative path they create
// would land here and be seen.
constexpr char WORK_DIR[] = "/run/vimu-fuzz/cwd";
constexpr char SYSTEM_PATH[] = "/var/opt/vimuzo/system";
constexpr char USERS_PATH[] = "/var/opt/vimuzo/users";
constexpr char ORIGINAL_PATH[] = "/opt/vimuzo/share/original";
constexpr char SYSTEMDIC_PATH[] = "/opt/vimuzo/share/systemdic";

int daemon_fd = -1;          // the daemon's end of the connection
int peer_fd = -1;            // the client's end
int descriptors = -1;        // open once every handler has run and the registry is empty
bool trace = false;          // VIMU_FUZZ_TRACE set: print each request's reply
int start_dir_fd = -1;       // the fuzzer's own working directory
std::string original_print;  // what the shared directories held at the start
std::string systemdic_print;

[[noreturn]] void skip(const std::string& why) {
  fprintf(stderr, "request_fuzz: skipped, no sandbox: %s\n", why.c_str());
  exit(0);
}

[[noreturn]] void setup_failed(const char* what) {
  fprintf(stderr, "request_fuzz: set-up failed: %s: %s\n", what, strerror(errno));
  exit(1);
}

void make_dir(const std::string& path, mode_t mode) {
  if (!make_dirs(path, mode)) setup_failed(path.c_str());
}

// Accounts of the sandbox only: root, nobody and one user, from files.
void set_accounts() {
  make_dir(ETC_PATH, 0755);
  const std::string etc = ETC_PATH;
  const std::pair<const char*, std::string> files[] = {
      {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"},
      {"passwd",
       "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n"
       "taro:x:1000:1000:taro:/:/bin/false\n"},
      {"group", "root:x:0:\nnogroup:x:65534:\ntaro:x:1000:\n"},
  };
  for (const auto& [name, text] : files) {
    std::string from = etc + "/" + name;
    std::string to = std::string("/etc/") + name;
    if (!write_file(from, text)) setup_failed(from.c_str());
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) setup_failed(to.c_str());
  }
}

std::vector<std::string> entries(const char* path) {
  std::vector<FuzzEntry> listed;
  fuzz_list_dir(path, &listed);
  std::vector<std::string> names;
  for (FuzzEntry& entry : listed) names.push_back(std::move(entry.name));
  return names;
}

// Names, sizes and change times of the named entries of the directory dir.
std::string fingerprint(int dir, const std::vector<std::string>& names) {
  std::string print;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "unreadable";
    print += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  }
  return print;
}

std::string fingerprint(const char* path) {
  int dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "unreadable";
  std::string print = fingerprint(dir, entries(path));
  close(dir);
  return print;
}

bool holds_only(const char* path, const std::set<std::string>& allowed) {
  for (const std::string& name : entries(path)) {
    if (allowed.count(name) == 0) {
      fprintf(stderr, "unexpected entry %s in %s\n", name.c_str(), path);
      return false;
    }
  }
  return true;
}

// libFuzzer writes crash inputs relative to its working directory, which
// is WORK_DIR while a handler runs; an absolute prefix keeps them outside
// the sandbox.
void absolute_artifacts(int* argc, char*** argv, const std::string& start_dir) {
  static std::vector<std::string> texts;
  static std::vector<char*> args;
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      size_t n = strlen(flag);
      if (arg.compare(0, n, flag) == 0) {
        given = true;
        if (arg.size() > n && arg[n] != '/') arg = flag + start_dir + "/" + arg.substr(n);
      }
    }
    texts.push_back(arg);
  }
  if (!given) texts.push_back("-artifact_prefix=" + start_dir + "/");
  for (std::string& text : texts) args.push_back(text.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  *argv = args.data();
}

// Descriptors open in the process, pipes left out: no handler makes one,
// and the sanitizers keep pipes to their symbolizer once it has run.
// Descriptors are handed out lowest first, so a leak shows below the
// highest one seen so far plus a margin; a probe costs one fstat, where
// a listing of /proc/self/fd cost a readlink each.
int walk_descriptors(int* pipes = nullptr) {
  static int highest = 64;
  int count = 0;
  int fifos = 0;
  for (int fd = 0; fd <= highest + 64; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) continue;
    if (S_ISFIFO(st.st_mode)) {
      ++fifos;
      continue;
    }
    ++count;
    if (fd > highest) highest = fd;
  }
  if (pipes != nullptr) *pipes = fifos;
  return count;
}

// The kernel gives the number of open descriptors as the size of
// /proc/self/fd (0 where it does not): one stat instead of a walk.
int kernel_descriptors() {
  struct stat st;
  return stat("/proc/self/fd", &st) == 0 ? static_cast<int>(st.st_size) : 0;
}

int pipes_seen = 0;   // pipes open at the last walk
int beyond_walk = 0;  // open at the start above the walk's range (inherited ones)

// True when no more descriptors are open than once the set-up was done.
// The kernel's count bounds the walk's from above, so the walk runs only
// when that count grew past the bound (a leak, or a new symbolizer pipe)
// and at every full check; what the kernel counts beyond the walk's range
// must then not have grown either, so no leak can hide there.
bool no_descriptor_leaked(bool full) {
  int kernel = kernel_descriptors();
  if (!full && kernel > 0 && kernel <= descriptors + pipes_seen + beyond_walk) return true;
  int walked = walk_descriptors(&pipes_seen);
  return walked <= descriptors && (kernel == 0 || kernel - walked - pipes_seen <= beyond_walk);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The system directory's files as the empty database has them.
struct SavedFile {
  std::string name;
  std::string bytes;
  mode_t mode;
  timespec changed;  // its change time as last written here
};
std::vector<SavedFile> empty_database;

void snapshot_database() {
  for (const std::string& name : entries(SYSTEM_PATH)) {
    const std::string path = std::string(SYSTEM_PATH) + "/" + name;
    struct stat st;
    FUZZ_CHECK(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    empty_database.push_back({name, read_file(path), st.st_mode & 07777, st.st_ctim});
  }
}

timespec system_dir_changed = {-1, 0};  // its change time once last put back

// The system directory back to the files of the empty database. Any write
// or rename moves a file's change time on, so an unchanged one means
// unchanged bytes; and while the directory's own change time has not
// moved, no entry came or went, so it need not be listed.
void reset_database() {
  struct stat st;
  for (SavedFile& file : empty_database) {
    const std::string path = std::string(SYSTEM_PATH) + "/" + file.name;
    if (lstat(path.c_str(), &st) != 0 || !same_time(st.st_ctim, file.changed)) {
      fuzz_remove_tree(path.c_str());
      FUZZ_CHECK(write_file(path, file.bytes, file.mode));
      FUZZ_CHECK(lstat(path.c_str(), &st) == 0);
      file.changed = st.st_ctim;
    }
  }
  FUZZ_CHECK(lstat(SYSTEM_PATH, &st) == 0);
  if (same_time(st.st_ctim, system_dir_changed)) return;
  std::set<std::string> kept;
  for (const SavedFile& file : empty_database) kept.insert(file.name);
  for (const std::string& name : entries(SYSTEM_PATH)) {
    if (kept.count(name) == 0) fuzz_remove_tree((std::string(SYSTEM_PATH) + "/" + name).c_str());
  }
  FUZZ_CHECK(lstat(SYSTEM_PATH, &st) == 0);
  system_dir_changed = st.st_ctim;
}

// The users' directory as the daemon makes it (its mode, owner and group).
struct stat users_dir_made;

// Back to no users and the empty database, touching only what changed.
// The users' directory is emptied and kept, unless it is to be missing
// (users_missing) or is no longer as the daemon made it, where it goes
// (and is made again), so that nothing of it outlives the input.
void reset_state(bool users_missing) {
  struct stat st;
  bool kept_as_made = !users_missing && lstat(USERS_PATH, &st) == 0 && S_ISDIR(st.st_mode) &&
                      st.st_mode == users_dir_made.st_mode && st.st_uid == users_dir_made.st_uid &&
                      st.st_gid == users_dir_made.st_gid && fuzz_empty_dir(USERS_PATH);
  if (!kept_as_made) {
    fuzz_remove_tree(USERS_PATH);
    FUZZ_CHECK(lstat(USERS_PATH, &st) != 0 && errno == ENOENT);
    if (!users_missing) {
      FUZZ_CHECK(mkdir(USERS_PATH, users_dir_made.st_mode & 07777) == 0);
      FUZZ_CHECK(chown(USERS_PATH, users_dir_made.st_uid, users_dir_made.st_gid) == 0);
    }
  }
  reset_database();
}

// Reads every reply the handler sent (in one call); checks each frame.
int drain_replies(int code) {
  int replies = 0;
  // Room for one reply more than a handler may send, so that one call
  // takes every reply there is and shows a second one.
  static unsigned char buffers[2][MSG_MAX + 1];
  iovec parts[2] = {{buffers[0], sizeof buffers[0]}, {buffers[1], sizeof buffers[1]}};
  mmsghdr messages[2] = {};
  for (int i = 0; i < 2; ++i) {
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int got = recvmmsg(peer_fd, messages, 2, MSG_DONTWAIT, nullptr);
  if (got < 0) FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK);
  for (int i = 0; i < got; ++i) {
    const unsigned char* reply = buffers[i];
    FUZZ_CHECK((messages[i].msg_hdr.msg_flags & MSG_TRUNC) == 0);
    ssize_t n = messages[i].msg_len;
    ++replies;
    FUZZ_CHECK(n >= 5 && n <= MSG_MAX);
    FUZZ_CHECK(reply[0] == code + REPLY_CODE_OFFSET);
    int32_t result = 0;
    FUZZ_CHECK(get_le32(reply + 1, &result) == MNG_OK);
    FUZZ_CHECK(result == MNG_OK || strcmp(mng_result_name(result), "MNG_UNKNOWN") != 0);
    if (trace) {
      fprintf(stderr, "  reply %d: %s, %zd bytes\n", reply[0], mng_result_name(result), n);
    }
    // A frame ends with the NUL of its last string; the detach reply has none.
    if (code == REQ_DETACH_USER) {
      FUZZ_CHECK(n == 5);
    } else {
      FUZZ_CHECK(reply[n - 1] == '\0');
    }
  }
  return replies;
}

void serve(const std::string& received) {
  size_t length = std::min(received.size(), static_cast<size_t>(MSG_MAX));
  if (length == 0) return;
  // An exact-size copy, so that a read past the received bytes is caught.
  unsigned char* bytes = static_cast<unsigned char*>(malloc(length));
  memcpy(bytes, received.data(), length);
  int code = static_cast<signed char>(bytes[0]);
  if (trace) fprintf(stderr, "request %d, %zu bytes\n", code, length);
  RequestHandler handler = code == REQ_STOP ? nullptr : dispatch_handler(code);
  if (handler != nullptr) {
    Outcome outcome = handler(Request{bytes, static_cast<int>(length)});
    (void)send_reply(daemon_fd, outcome);
  }
  free(bytes);
  int replies = drain_replies(code);
  FUZZ_CHECK(replies <= (handler != nullptr ? 1 : 0));
}

// A directory no handler may add to, take from or rename in. Any of those
// moves its change time on, so while no such time has moved since the
// last listing, the listings still hold and need not be read again. Each
// is held open, so the cheap test is an fstat, not a walk of its path.
struct Fixed {
  const char* path;
  std::set<std::string> allowed;   // its entries; empty for the shared trees
  std::string* print;              // the shared trees: their entries' fingerprint
  int fd;                          // O_PATH
  timespec changed;                // its change time before the last listing
  std::vector<std::string> names;  // as last listed
};
std::vector<Fixed> fixed_dirs;

// Opened before the descriptors are counted, as they stay open.
void watch_fixed_dirs() {
  fixed_dirs = {
      {"/var/opt", {"vimuzo"}, nullptr, -1, {}, {}},
      {"/opt", {"vimuzo"}, nullptr, -1, {}, {}},
      {"/opt/vimuzo", {"share"}, nullptr, -1, {}, {}},
      {"/opt/vimuzo/share", {"original", "systemdic"}, nullptr, -1, {}, {}},
      {"/run", {"vimuserver", "vimu-fuzz"}, nullptr, -1, {}, {}},
      // The registry's file is rewritten in place, never renamed.
      {RUN_DIR, {"vimulibprocs.dat"}, nullptr, -1, {}, {}},
      {HARNESS_DIR, {"etc", "cwd"}, nullptr, -1, {}, {}},
      {WORK_DIR, {}, nullptr, -1, {}, {}},
      {ORIGINAL_PATH, {}, &original_print, -1, {}, {}},
      {SYSTEMDIC_PATH, {}, &systemdic_print, -1, {}, {}},
  };
  for (Fixed& dir : fixed_dirs) {
    dir.fd = open(dir.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) setup_failed(dir.path);
    dir.changed = timespec{-1, 0};
  }
}

// With full, or when any change time moved, every directory is listed
// again by its path, and must still be the one held open.
void check_fixed_dirs(bool full) {
  bool moved = full;
  for (const Fixed& dir : fixed_dirs) {
    struct stat st;
    FUZZ_CHECK(fstat(dir.fd, &st) == 0);
    if (!same_time(st.st_ctim, dir.changed)) moved = true;
  }
  if (moved) {
    for (Fixed& dir : fixed_dirs) {
      struct stat by_fd;
      struct stat by_path;
      FUZZ_CHECK(fstat(dir.fd, &by_fd) == 0);
      FUZZ_CHECK(lstat(dir.path, &by_path) == 0 && S_ISDIR(by_path.st_mode) &&
                 by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino);
      dir.changed = by_fd.st_ctim;
      dir.names = entries(dir.path);
      if (dir.print == nullptr) FUZZ_CHECK(holds_only(dir.path, dir.allowed));
    }
  }
  // A write, chmod or new link of a shared file moves only its own times.
  for (const Fixed& dir : fixed_dirs) {
    if (dir.print != nullptr) FUZZ_CHECK(fingerprint(dir.fd, dir.names) == *dir.print);
  }
}

void check_contained(bool full) {
  check_fixed_dirs(full);
  // The users' directory comes and goes with every input: listed each time.
  FUZZ_CHECK(holds_only("/var/opt/vimuzo", {"system", "users"}));
  // Every user's directory is a directory of its own, never a link.
  std::vector<FuzzEntry> users;
  fuzz_list_dir(USERS_PATH, &users);
  for (const FuzzEntry& user : users) {
    struct stat st;
    FUZZ_CHECK(user.type == DT_DIR ||
               (user.type == DT_UNKNOWN &&
                lstat((std::string(USERS_PATH) + "/" + user.name).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode)));
  }
}

// Every FULL_CHECK_EVERY inputs, and when the run ends, each check is made
// in full, whatever the cheap signs say.
constexpr unsigned FULL_CHECK_EVERY = 256;
unsigned inputs_run = 0;

void check_all(bool full) {
  FUZZ_CHECK(no_descriptor_leaked(full));
  check_contained(full);
}

void check_at_exit() { check_all(true); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  char start_dir[PATH_MAX];
  if (getcwd(start_dir, sizeof start_dir) == nullptr) setup_failed("getcwd");
  start_dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir_fd < 0) setup_failed("open .");
  absolute_artifacts(argc, argv, start_dir);

  std::string why;
  if (!enter_private_mounts(&why)) skip(why);
  if (!install_samples(VIMU_SHARE_SAMPLES)) setup_failed("install_samples");
  umask(077);
  make_dir(WORK_DIR, 0700);
  set_accounts();
  udb_create();
  if (udb_check() != MNG_OK) setup_failed("udb_check");
  make_dir(RUN_DIR, 0700);
  snprintf(lib_server_dir, sizeof lib_server_dir, "%s", LIB_SERVER_DIR);
  if (const passwd* nobody = getpwnam("nobody")) default_owner = {nobody->pw_uid, nobody->pw_gid};

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) setup_failed("socketpair");
  daemon_fd = pair[0];
  peer_fd = pair[1];
  // Ignored as in the daemon, so a write to a gone peer acts as it would there.
  signal(SIGPIPE, SIG_IGN);
  original_print = fingerprint(ORIGINAL_PATH);
  systemdic_print = fingerprint(SYSTEMDIC_PATH);

  // Every handler once, for a live caller, so that whatever the daemon
  // opens for good is open before the count is taken.
  unsigned char self[4];
  put_le32(getpid(), self);
  auto frame = [&self](int code, const std::string& fields) {
    return std::string(1, static_cast<char>(code)) +
           std::string(reinterpret_cast<const char*>(self), sizeof self) + fields;
  };
  const std::string name("warm\0", 5);
  const std::string unused(4, '\0');
  if (chdir(WORK_DIR) != 0) setup_failed("chdir");
  for (const std::string& request :
       {frame(REQ_ADD_USER, name + '\0'), frame(REQ_ATTACH_USER, unused + '\1' + name),
        frame(REQ_PREPARE_USER, name), frame(REQ_DETACH_USER, unused + name),
        frame(REQ_DELETE_USER, name), frame(REQ_GET_SERVER_DIR, ""),
        frame(REQ_GET_SERVER_INFO, "")}) {
    serve(request);
  }
  if (fchdir(start_dir_fd) != 0) setup_failed("fchdir");
  proc_free_all(1);
  FUZZ_CHECK(lstat(USERS_PATH, &users_dir_made) == 0 && S_ISDIR(users_dir_made.st_mode));
  FUZZ_CHECK(fuzz_empty_dir(USERS_PATH));
  remove_tree(SYSTEM_PATH);
  FUZZ_CHECK(mkdir(SYSTEM_PATH, 0755) == 0);
  udb_create();
  snapshot_database();
  watch_fixed_dirs();
  descriptors = walk_descriptors(&pipes_seen);
  beyond_walk = std::max(0, kernel_descriptors() - descriptors - pipes_seen);
  check_all(true);
  atexit(check_at_exit);
  trace = getenv("VIMU_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_state(size > 0 && (data[size - 1] & USERS_MISSING_BIT) != 0);
  FUZZ_CHECK(chdir(WORK_DIR) == 0);
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    std::string image = input.ConsumeRandomLengthString(MAX_DATABASE);
    FUZZ_CHECK(write_file(USERINFO_FILE, image));
  }
  for (int i = 0; i < MAX_REQUESTS && input.remaining_bytes() > 0; ++i) {
    serve(input.ConsumeRandomLengthString(MSG_MAX + 64));
  }
  FUZZ_CHECK(fchdir(start_dir_fd) == 0);
  proc_free_all(1);
  check_all(++inputs_run % FULL_CHECK_EVERY == 0);
  return 0;
}
