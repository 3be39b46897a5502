#include "userdb/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "userdb/header.h"

namespace {

// Journal file: magic, the length of what follows up to the checksum, the
// user-info file's size before the change, the count of ranges, then per
// range its offset, length, new bytes and old bytes, and the checksum of
// everything from the length on. Bytes after the checksum are left from
// longer journals: the file is never cut shorter, so rewriting it changes
// no metadata and its sync is a flush of its data alone. The magic says
// how a pending journal is finished: by writing its new bytes (the change
// was under way) or its old ones (the change failed and could not be taken
// back; it was reported as failed and must never surface). A journal whose
// magic is cleared is done.
constexpr char MAGIC_REDO[8] = {'V', 'I', 'M', 'U', 'J', 'N', 'L', '2'};
constexpr char MAGIC_UNDO[8] = {'V', 'I', 'M', 'U', 'J', 'N', 'L', 'V'};
constexpr size_t MAGIC_SIZE = sizeof MAGIC_REDO;
constexpr size_t LENGTH_SIZE = 4;
constexpr size_t CHECKSUM_SIZE = 4;
constexpr uint32_t MAX_RANGES = 4096;
constexpr uint32_t MAX_RANGE = 1 << 20;
constexpr off_t MAX_JOURNAL = 64L << 20;
constexpr int FIT_TRIES = 100;

struct Range {
  uint32_t offset;
  std::string new_bytes;
  std::string old_bytes;
};

struct Journal {
  bool undo = false;
  uint32_t old_size = 0;
  std::vector<Range> ranges;
};

void append_be32(std::string* out, uint32_t v) {
  unsigned char b[4];
  be32_put(v, b);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// FNV-1a, 32 bits: enough to tell a journal cut short by a crash.
uint32_t checksum(const char* data, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 16777619u;
  }
  return h;
}

std::string encode(const Journal& j) {
  std::string body;
  append_be32(&body, j.old_size);
  append_be32(&body, static_cast<uint32_t>(j.ranges.size()));
  for (const Range& r : j.ranges) {
    append_be32(&body, r.offset);
    append_be32(&body, static_cast<uint32_t>(r.new_bytes.size()));
    body += r.new_bytes;
    body += r.old_bytes;
  }
  std::string out(MAGIC_REDO, MAGIC_SIZE);
  append_be32(&out, static_cast<uint32_t>(body.size()));
  out += body;
  append_be32(&out, checksum(out.data() + MAGIC_SIZE, out.size() - MAGIC_SIZE));
  return out;
}

// Decodes the ranges of a checked body (old size, count, ranges).
bool decode_body(const char* body, size_t length, Journal* j) {
  ByteReader reader(body, length);
  uint32_t count = 0;
  if (!reader.be32(&j->old_size) || !reader.be32(&count) || count > MAX_RANGES) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Range r;
    uint32_t n = 0;
    const unsigned char* new_bytes = nullptr;
    const unsigned char* old_bytes = nullptr;
    if (!reader.be32(&r.offset) || !reader.be32(&n) || n > MAX_RANGE ||
        !reader.take(n, &new_bytes) || !reader.take(n, &old_bytes)) {
      return false;
    }
    r.new_bytes.assign(reinterpret_cast<const char*>(new_bytes), n);
    r.old_bytes.assign(reinterpret_cast<const char*>(old_bytes), n);
    j->ranges.push_back(std::move(r));
  }
  return reader.left() == 0;
}

// Decodes a pending journal into *j. False when there is none to finish:
// no pending magic, or a checksum that does not match (cut short before
// anything was written); with *malformed also set when the checksum
// holds and the body is not what its header claims, which no write of
// the daemon leaves.
constexpr const char* MALFORMED_WORDS = "the journal does not hold what its header claims";

bool decode(const std::string& in, Journal* j, bool* malformed) {
  *malformed = false;
  if (in.size() < MAGIC_SIZE + LENGTH_SIZE) return false;
  j->undo = memcmp(in.data(), MAGIC_UNDO, MAGIC_SIZE) == 0;
  if (!j->undo && memcmp(in.data(), MAGIC_REDO, MAGIC_SIZE) != 0) return false;
  // The checked span runs from after the magic to the checksum, as the
  // length field says.
  const size_t body_length = be32_get(reinterpret_cast<const unsigned char*>(in.data() + MAGIC_SIZE));
  const size_t body_at = MAGIC_SIZE + LENGTH_SIZE;
  if (in.size() - body_at < CHECKSUM_SIZE || body_length > in.size() - body_at - CHECKSUM_SIZE) {
    return false;
  }
  const size_t checked_end = body_at + body_length;
  uint32_t sum = be32_get(reinterpret_cast<const unsigned char*>(in.data() + checked_end));
  if (sum != checksum(in.data() + MAGIC_SIZE, checked_end - MAGIC_SIZE)) return false;
  *malformed = !decode_body(in.data() + body_at, body_length, j);
  return !*malformed;
}

std::string journal_path() { return std::string(userinfo_path) + JOURNAL_SUFFIX; }

bool pwrite_all(int fd, const std::string& bytes, off_t offset) {
  return pwrite_full(fd, bytes.data(), bytes.size(), offset) == bytes.size();
}

// True when the user-info file at fd is the one j was written for, in any
// state a crash can leave it: its size from the old size to the size after
// the change, and every byte of every range as it was before the change or
// as the change makes it. Otherwise false with *why: finishing the journal
// there would write another file's change into it.
bool fits(int fd, const Journal& j, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::string("cannot read the user-info file (") + strerror(errno) + ")";
    return false;
  }
  uint64_t new_size = j.old_size;
  for (const Range& r : j.ranges) new_size = std::max<uint64_t>(new_size, uint64_t{r.offset} + r.new_bytes.size());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < j.old_size || size > new_size) {
    *why = "the file has " + std::to_string(size) + " bytes, where the change was made on a file of " +
           std::to_string(j.old_size) + " bytes" +
           (new_size != j.old_size ? " that it makes " + std::to_string(new_size) + " bytes long" : "");
    return false;
  }
  std::string now;
  for (const Range& r : j.ranges) {
    now.assign(r.new_bytes.size(), '\0');
    ssize_t got = pread_full(fd, now.data(), now.size(), r.offset);
    if (got < 0) {
      *why = std::string("cannot read the user-info file (") + strerror(errno) + ")";
      return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      if (now[i] != r.old_bytes[i] && now[i] != r.new_bytes[i]) {
        *why = "the bytes at offset " + std::to_string(r.offset + i) +
               " are neither those before the change nor those after it";
        return false;
      }
    }
  }
  return true;
}

// Writes every range's new bytes (or, undoing, its old bytes and the old
// size) and syncs; before_write (when set) is told of each write first.
bool apply(int fd, const Journal& j, bool undo, void (*before_write)(int) = nullptr, bool sync = true) {
  bool ok = true;
  int writes = 0;
  for (const Range& r : j.ranges) {
    const std::string& bytes = undo ? r.old_bytes : r.new_bytes;
    if (undo && r.offset >= j.old_size) continue;
    if (before_write != nullptr) before_write(++writes);
    size_t n = undo && r.offset + bytes.size() > j.old_size ? j.old_size - r.offset : bytes.size();
    ok = pwrite_full(fd, bytes.data(), n, r.offset) == n && ok;
  }
  if (undo) ok = ftruncate(fd, j.old_size) == 0 && ok;
  return (!sync || fdatasync(fd) == 0) && ok;
}

// Clears the magic: the journal is done. Not synced: a done change that is
// finished a second time after a crash writes the same bytes again.
void mark_done(int journal_fd) {
  const std::string cleared(MAGIC_SIZE, '\0');
  pwrite_all(journal_fd, cleared, 0);
}

int open_journal(bool create) {
  const std::string path = journal_path();
  UniqueFd fd = open_regular(path.c_str(), O_RDWR | O_NOFOLLOW, 0600);
  if (fd || !create || errno != ENOENT) return fd.release();
  // A journal made now is reached after a power cut only once its
  // directory is synced; an existing one costs no second sync.
  fd = open_regular(path.c_str(), O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
  if (fd && !sync_parent_dir(path.c_str())) return -1;
  return fd.release();
}

// Reads the old bytes under each range and the file's size.
bool snapshot(int fd, Journal* j) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size > UINT32_MAX) return false;
  j->old_size = static_cast<uint32_t>(st.st_size);
  for (Range& r : j->ranges) {
    r.old_bytes.assign(r.new_bytes.size(), '\0');
    if (r.offset >= j->old_size) continue;
    if (pread_full(fd, r.old_bytes.data(), r.old_bytes.size(), r.offset) < 0) return false;
  }
  return true;
}

// Journals writes for the file of stream and syncs the journal; its
// descriptor, or an empty one when the journal could not be written.
UniqueFd write_journal(FILE* stream, const std::vector<UdbChange::Write>& writes, Journal* j,
                       bool sync = true) {
  if (stream == nullptr || fflush(stream) != 0) return UniqueFd();
  for (const UdbChange::Write& w : writes) j->ranges.push_back({w.offset, w.bytes, {}});
  if (!snapshot(fileno(stream), j)) return UniqueFd();
  UniqueFd journal(open_journal(true));
  std::string encoded = encode(*j);
  // Not cut to its new length: what lies after the checksum is never read.
  if (!journal || !pwrite_all(journal.get(), encoded, 0) || (sync && fdatasync(journal.get()) != 0)) {
    if (journal) mark_done(journal.get());
    return UniqueFd();
  }
  return journal;
}

}  // namespace

void (*udb_before_commit_write)(int write) = nullptr;

void UdbChange::put(uint32_t offset, const void* bytes, uint32_t n) {
  writes_.push_back({offset, std::string(static_cast<const char*>(bytes), n)});
}

void UdbChange::put_be32(uint32_t offset, uint32_t value) {
  std::string b;
  append_be32(&b, value);
  put(offset, b.data(), 4);
}

bool UdbChange::stage(FILE* stream) {
  Journal j;
  return static_cast<bool>(write_journal(stream, writes_, &j));
}

ResultCode UdbChange::commit(FILE* stream, Durability durability) {
  Journal j;
  const bool sync = durability != Durability::NONE;
  UniqueFd journal = write_journal(stream, writes_, &j, sync);
  if (!journal) return MNG_ERR_WRITE;
  int fd = fileno(stream);
  bool ok = apply(fd, j, false, udb_before_commit_write, sync);
  if (ok) {
    mark_done(journal.get());
  } else if (apply(fd, j, true)) {
    // Taken back: a redo after a power loss would surface a failed change.
    mark_done(journal.get());
    fdatasync(journal.get());
  } else {
    // Neither written nor taken back: the next start takes it back.
    pwrite_all(journal.get(), std::string(MAGIC_UNDO, MAGIC_SIZE), 0);
    fdatasync(journal.get());
  }
  // The stream's buffer may hold bytes from before the change.
  fseek(stream, 0, SEEK_SET);
  return ok ? MNG_OK : MNG_ERR_WRITE;
}

namespace {

// Reads and decodes the journal of the user-info file at path, opened with
// access (O_RDWR to finish it, O_RDONLY only to look); false when there is
// none or it is done or cut short. *damaged tells a journal that exists but
// cannot be read, *error (optional) why.
bool read_journal(const std::string& path, Journal* j, UniqueFd* fd, bool* damaged,
                  int access = O_RDWR, int* error = nullptr) {
  *damaged = false;
  fd->reset(open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!*fd) {
    *damaged = errno != ENOENT;
    if (error != nullptr && *damaged) *error = errno;
    return false;
  }
  struct stat st;
  int why = 0;
  if (fstat(fd->get(), &st) != 0) {
    why = errno;
  } else if (!S_ISREG(st.st_mode)) {
    why = EINVAL;
  } else if (st.st_size > MAX_JOURNAL) {
    why = EFBIG;
  }
  std::string bytes(why == 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
  if (why == 0) {
    ssize_t got = read_full(fd->get(), bytes.data(), bytes.size());
    if (got < 0) why = errno;
    if (got >= 0 && got != static_cast<ssize_t>(bytes.size())) why = EIO;
  }
  if (why != 0) {
    *damaged = true;
    if (error != nullptr) *error = why;
    return false;
  }
  bool malformed = false;
  if (decode(bytes, j, &malformed)) return true;
  if (malformed) {
    *damaged = true;
    if (error != nullptr) *error = EBADMSG;
  }
  return false;
}

}  // namespace

JournalState udb_journal_pending(const char* userinfo_file, int* error) {
  if (error != nullptr) *error = 0;
  Journal j;
  UniqueFd fd;
  bool damaged = false;
  // Looking needs no write access: a read-only file system or a caller
  // other than root still gets the true answer.
  if (read_journal(std::string(userinfo_file) + JOURNAL_SUFFIX, &j, &fd, &damaged, O_RDONLY,
                   error)) {
    return JOURNAL_PENDING;
  }
  return damaged ? JOURNAL_UNREADABLE : JOURNAL_NONE;
}

bool udb_journal_fits(const char* userinfo_file, std::string* why) {
  const std::string path = std::string(userinfo_file) + JOURNAL_SUFFIX;
  // Every change rewrites the journal and clears it when done: a journal
  // that reads the same before and after the file was judged was not
  // crossed by a change of a serving daemon.
  auto raw = [&path] {
    std::string bytes;
    UniqueFd fd = open_regular(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!fd || !read_bounded(fd.get(), MAX_JOURNAL, &bytes)) bytes.clear();
    return bytes;
  };
  for (int attempt = 0; attempt < FIT_TRIES; ++attempt) {
    const std::string before = raw();
    Journal j;
    UniqueFd journal;
    bool damaged = false;
    int error = 0;
    if (!read_journal(path, &j, &journal, &damaged, O_RDONLY, &error)) {
      if (!damaged || error != EBADMSG) return true;
      *why = MALFORMED_WORDS;
      return false;
    }
    UniqueFd db = open_regular(userinfo_file, O_RDONLY | O_NOFOLLOW);
    if (!db) {
      *why = std::string("cannot read the user-info file (") + strerror(errno) + ")";
      return false;
    }
    std::string unfit;
    bool fit = fits(db.get(), j, &unfit);
    if (raw() != before) continue;
    if (!fit) *why = unfit;
    return fit;
  }
  return true;  // changed all along: a daemon serves and finishes its own changes
}

bool udb_journal_finish_in_memory(const char* userinfo_file, std::string* bytes) {
  Journal j;
  UniqueFd journal;
  bool damaged = false;
  int error = 0;
  if (!read_journal(std::string(userinfo_file) + JOURNAL_SUFFIX, &j, &journal, &damaged, O_RDONLY, &error)) {
    return false;
  }
  UniqueFd fd(memfd_create("vimu-journal", MFD_CLOEXEC));
  std::string unfit;
  if (!fd || !write_all(fd.get(), bytes->data(), bytes->size()) || !fits(fd.get(), j, &unfit)) return false;
  bool finished = j.undo ? apply(fd.get(), j, true, nullptr, false) : apply(fd.get(), j, false, nullptr, false);
  struct stat st;
  if (!finished || fstat(fd.get(), &st) != 0) return false;
  std::string after(static_cast<size_t>(st.st_size), '\0');
  if (pread_full(fd.get(), after.data(), after.size(), 0) != st.st_size) return false;
  *bytes = std::move(after);
  return true;
}

ResultCode udb_journal_recover(std::string* why) { return udb_journal_recover_at(userinfo_path, why); }

ResultCode udb_journal_recover_at(const char* userinfo_file, std::string* why) {
  Journal j;
  UniqueFd journal;
  bool damaged = false;
  if (!read_journal(std::string(userinfo_file) + JOURNAL_SUFFIX, &j, &journal, &damaged)) {
    return damaged ? MNG_ERR_FILE : MNG_OK;  // none, done, or cut short before any write
  }
  UniqueFd db = open_regular(userinfo_file, O_RDWR | O_NOFOLLOW);
  if (!db) return MNG_ERR_FILE;
  // Judged before anything is written; a journal that does not fit is kept.
  std::string unfit;
  if (!fits(db.get(), j, &unfit)) {
    if (why != nullptr) *why = unfit;
    return MNG_ERR_FILE;
  }
  bool finished = j.undo ? apply(db.get(), j, true)
                         : apply(db.get(), j, false) || apply(db.get(), j, true);
  if (!finished) return MNG_ERR_FILE;
  mark_done(journal.get());
  fdatasync(journal.get());
  return MNG_OK;
}
