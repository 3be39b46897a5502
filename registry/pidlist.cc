// The pid list file that carries the registry over a restart, and the
// wake-up socket path of a pid. The file is the registered pids in registry
// order, 4 bytes each, most significant byte first; nothing else
// (doc/pidlist.md). Nothing else reads or writes it.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "registry/liveness.h"
#include "registry/proc.h"

namespace {

constexpr int PID_BYTES = 4;
// The 45-character path and its NUL fit in 46 bytes, yet 47 is the smallest
// size taken; callers pass WAIT_SOCKET_BUFFER.
constexpr int WAIT_SOCKET_MIN_SIZE = 47;
// Words decoded per read while loading.
constexpr int LOAD_CHUNK_PIDS = 1024;


void encode_pid(int32_t pid, unsigned char* bytes) { be32_put(static_cast<uint32_t>(pid), bytes); }

// True when the pid list file is still the one our last save left.
bool same_file_as_saved(const struct stat& saved) {
  struct stat now;
  return lstat(PROC_LIST_PATH, &now) == 0 && now.st_ino == saved.st_ino &&
         now.st_dev == saved.st_dev && now.st_size == saved.st_size &&
         now.st_mtim.tv_sec == saved.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == saved.st_mtim.tv_nsec;
}

}  // namespace

ResultCode proc_load() {
  proc_free_all(1);
  UniqueFd fd = open_regular(PROC_LIST_PATH, O_RDONLY | O_NOFOLLOW);
  if (!fd) return errno == NOT_REGULAR_FILE ? MNG_ERR_FILE : MNG_OK;

  // Read in fixed chunks so the file's size never decides how much memory
  // is used, and stop at PROC_LIST_MAX_PIDS words so it cannot decide how
  // long the start takes either.
  unsigned char chunk[LOAD_CHUNK_PIDS * PID_BYTES];
  int words = 0;
  while (words < PROC_LIST_MAX_PIDS) {
    int want = PROC_LIST_MAX_PIDS - words;
    if (want > LOAD_CHUNK_PIDS) want = LOAD_CHUNK_PIDS;
    ssize_t read = read_full(fd.get(), chunk, static_cast<size_t>(want) * PID_BYTES);
    size_t got = read > 0 ? static_cast<size_t>(read) : 0;
    ByteReader reader(chunk, got);
    uint32_t pid = 0;
    while (reader.be32(&pid)) {
      ResultCode status = MNG_OK;
      if (proc_find(static_cast<int32_t>(pid), 1, &status) == nullptr) return MNG_OK;
      ++words;
    }
    // A short chunk is the end of the file; a trailing piece of fewer than
    // 4 bytes is ignored.
    if (got < static_cast<size_t>(want) * PID_BYTES) break;
  }
  return MNG_OK;
}

namespace {

// The registry as the last save that reached the file left it, and the
// file as that save left it.
uint64_t saved_version;
struct stat saved_stat;
bool saved_valid = false;

bool registry_as_saved() { return saved_valid && saved_version == proc_list_version(); }

// What others do to the file, seen by the wait that every sweep makes
// anyway rather than by a lookup of its path on every request: a watch on
// the entries of the run directory and one on the mount table, both in the
// liveness set. Any event there, ours included, sends the next sweep back
// to the lookup, after which the watch is armed again. Both descriptors are
// opened once and kept: closing a watch waits for the kernel.
struct FileWatch {
  int inotify_fd = -1;
  bool joined = false;  // both descriptors are in the liveness set
  bool tried = false;
  bool quiet = false;   // armed, and no event since
};
FileWatch file_watch;

void file_watch_fired() { file_watch.quiet = false; }

constexpr uint32_t DIR_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Opens both descriptors and lets them join the liveness set, once.
bool file_watch_joined() {
  FileWatch& fw = file_watch;
  if (fw.tried) return fw.joined;
  fw.tried = true;
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // A mount on or above the run directory changes what the path names
  // without an event in the directory; the mount table reports it.
  UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // The higher descriptor joins first: when it leaves the reserve free,
  // so does the lower one.
  if (!inotify || !mounts || !liveness_add_signal(mounts.get(), EPOLLPRI | EPOLLERR, file_watch_fired)) {
    return false;
  }
  // Once in the set, the mount table's descriptor stays open with it.
  (void)mounts.release();
  if (!liveness_add_signal(inotify.get(), EPOLLIN, file_watch_fired)) return false;
  fw.inotify_fd = inotify.release();
  fw.joined = true;
  return true;
}

// Arms the watch after a save or a lookup that found the file as saved:
// the watch is set on whatever directory the path names now, the events
// so far are dropped, and one more lookup covers anything done before.
void arm_file_watch() {
  FileWatch& fw = file_watch;
  fw.quiet = false;
  if (!file_watch_joined() || inotify_add_watch(fw.inotify_fd, RUN_DIR, DIR_EVENTS) < 0) return;
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(fw.inotify_fd, events, sizeof events);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    if (got < 0 && errno == EAGAIN) break;
    return;  // the queue could not be emptied: stay with the lookups
  }
  fw.quiet = registry_as_saved() && same_file_as_saved(saved_stat);
}

}  // namespace

ResultCode proc_save_if_changed() { return registry_as_saved() ? MNG_OK : proc_save(); }

ResultCode proc_save_swept() {
  if (file_watch.quiet && registry_as_saved()) return MNG_OK;
  ResultCode saved = proc_save();
  if (saved == MNG_OK) arm_file_watch();
  return saved;
}

ResultCode proc_save() {
  // A sweep that changed nothing, the common case, leaves the file alone
  // as long as nobody else has touched it.
  if (registry_as_saved() && same_file_as_saved(saved_stat)) return MNG_OK;
  saved_valid = false;

  static std::vector<unsigned char> bytes;  // kept: a request allocates nothing here
  bytes.clear();
  for (ProcessEntry* entry = proc_head; entry != nullptr; entry = entry->next) {
    unsigned char word[PID_BYTES];
    encode_pid(entry->pid, word);
    bytes.insert(bytes.end(), word, word + PID_BYTES);
  }
  // Mode 0644 becomes 0600 for a new file under the daemon's mask of 077;
  // an existing file keeps its mode.
  UniqueFd fd = open_regular(PROC_LIST_PATH, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) return MNG_ERR_DIR;
  // The whole list is written in one call at offset 0 and the file then
  // cut to its length: unlike truncating first, there is no moment at which
  // the file is empty. Cutting at what was written keeps old bytes from
  // showing behind a failed write; the file then holds a prefix of the list.
  size_t written = pwrite_full(fd.get(), bytes.data(), bytes.size(), 0);
  if (ftruncate(fd.get(), static_cast<off_t>(written)) != 0) return MNG_ERR_DIR;
  if (written != bytes.size()) return MNG_ERR_DIR;
  saved_version = proc_list_version();
  saved_valid = fstat(fd.get(), &saved_stat) == 0;
  return MNG_OK;
}

int wait_socket_name(char* buffer, int size, int32_t pid) {
  if (buffer == nullptr) return MNG_ERR_PARAM;
  if (size < WAIT_SOCKET_MIN_SIZE) return MNG_ERR_RANGE;
  int length = snprintf(buffer, static_cast<size_t>(size), WAIT_SOCKET_FORMAT,
                        static_cast<unsigned long>(static_cast<uint32_t>(pid)));
  return length > 0 ? length : MNG_ERR_RANGE;
}
