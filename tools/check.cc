/*
 * Finds damage in a user-info file by following its links and recording in one table, marks_, what
 * each record was reached as. db_check opens the files and passes their descriptors to
 * db_check_open, which tests headers and sizes and then runs a Checker. The Checker walks the
 * bucket chains, then the free list, then sweeps the table, and each stage relies on the marks
 * left by the earlier ones. A mark already set reveals a cycle or a record with two owners; a
 * record without one is leaked. Findings collect as lines of text in the CheckReport.
 */
#include "tools/check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "tools/printable.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/record.h"

namespace {

constexpr size_t NAME_LIMIT = 4096;  // longest name a lookup can reassemble
constexpr size_t DIR_LIMIT = 4095;   // longest directory a lookup reads
constexpr uint64_t POSITION_LIMIT = UINT32_MAX;  // positions are 32-bit

// The attribute has the compiler check the arguments against the format. The result is cut at 511
// bytes, the buffer less its NUL.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}

std::string quoted(const std::string& name) { return quoted_text(name, '"'); }

// What a record has been reached as, and from where.
enum class Use : uint8_t { NONE, FIRST, PART, FREE };
// The meaning of owner depends on use, so the two are set together: {FIRST, 5} is a user's first
// record in bucket 5, while {PART, 5000} belongs to the user whose first record is at position
// 5000. For NONE and FREE it stays 0.
struct Mark {
  Use use = Use::NONE;
  uint32_t owner = 0;  // bucket of a first record; first record of a later part
};

// Holds the state of a single check: call run once, as marks_, names_ and the report keep what it
// found. The stream, the descriptor and the report are borrowed and must outlive it.
class Checker {
 public:
  Checker(FILE* userinfo, uint64_t size, int pathinfo_fd, uint64_t pathinfo_size,
          CheckReport* report)
      : userinfo_(userinfo),
        pathinfo_fd_(pathinfo_fd),
        pathinfo_size_(pathinfo_size),
        report_(report) {
    // Needs a size of at least UDB_HEADER_SIZE, which db_check_open ensures; the subtraction is
    // unsigned and would otherwise wrap to an enormous record count.
    uint64_t body = size - UDB_HEADER_SIZE;
    uint64_t whole = body / UDB_RECORD_SIZE;
    partial_bytes_ = body % UDB_RECORD_SIZE;
    // Computed before whole is capped below, so it is the true end of the whole records, and
    // equals the file size when no partial record follows.
    partial_pos_ = UDB_HEADER_SIZE + whole * UDB_RECORD_SIZE;
    // Records that start beyond what a 32-bit position can name are
    // unreachable by construction; they are counted, not tracked.
    uint64_t addressable = (POSITION_LIMIT - UDB_HEADER_SIZE) / UDB_RECORD_SIZE + 1;
    // The + 1 above counts the record that starts right after the header: if the positions left
    // room for 10 steps of a record, 11 records could start, numbered 0 to 10.
    if (whole > addressable) {
      unaddressable_ = whole - addressable;
      whole = addressable;
    }
    marks_.resize(whole);
  }

  // Buckets go first so that the free list can recognise records already in use. A head that
  // cannot be read ends the run before report_unreached, which would otherwise call records leaked
  // that were never looked for.
  void run() {
    for (int bucket = 0; bucket < UDB_BUCKETS; ++bucket) {
      uint32_t head = 0;
      if (!read_u32(UDB_BUCKET_OFFSET + 4L * bucket, &head)) return;
      walk_bucket(bucket, head);
    }
    report_->buckets_read = true;
    uint32_t free_head = 0;
    if (!read_u32(UDB_FREE_HEAD_OFFSET, &free_head)) return;
    walk_free_list(free_head);
    report_unreached();
  }

 private:
  void fault(std::string line) { report_->faults.push_back(std::move(line)); }

  bool read_u32(long offset, uint32_t* value) {
    if (fseek(userinfo_, offset, SEEK_SET) == 0 && read_be32(userinfo_, value) == 4) return true;
    fault(format("cannot read the header at byte %ld", offset));
    return false;
  }

  // True when pos names a whole record; otherwise one fault naming the link.
  bool is_record(uint32_t pos, const std::string& link) {
    const char* what = nullptr;
    // The header test must precede the boundary test, whose subtraction would wrap for a smaller
    // pos. A pos that passes the whole chain is a valid index for mark(). Callers treat 0 as the
    // end of a chain before asking; here it would count as a fault.
    if (pos < UDB_HEADER_SIZE) {
      what = "points into the header";
    } else if ((pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE != 0) {
      what = "is not on a record boundary";
    } else if (pos == partial_pos_ && partial_bytes_ > 0) {
      // Keeps report_unreached from adding the note that nothing points to the partial record.
      partial_reached_ = true;
      what = "points at the partial record at the end of the file";
    } else if (pos >= partial_pos_) {
      what = "points beyond the end of the file";
    }
    if (what == nullptr) return true;
    fault(format("%s: position %u %s", link.c_str(), pos, what));
    return false;
  }

  // Only for a pos that is_record accepted, as the index is not checked here. The record right
  // after the header has index 0.
  Mark& mark(uint32_t pos) { return marks_[(pos - UDB_HEADER_SIZE) / UDB_RECORD_SIZE]; }

  std::string describe(const Mark& m) const {
    switch (m.use) {
      case Use::FIRST: return format("the first record of a user in bucket %u", m.owner);
      case Use::PART: return format("a record of the user at %u", m.owner);
      case Use::FREE: return "a free record";
      case Use::NONE: break;
    }
    return "unreached";
  }

  bool read_record(uint32_t pos, UserRecord* record) {
    if (fseek(userinfo_, pos, SEEK_SET) == 0 && udb_read_record(record, userinfo_) == UDB_RECORD_SIZE) {
      return true;
    }
    fault(format("record %u: cannot be read", pos));
    return false;
  }

  // Follows link to pos: true with the record read when pos is a whole
  // record reached for the first time. Otherwise one fault: a cycle when
  // the record already belongs to the chain being walked (in_chain), else a
  // record reached twice.
  template <typename InChain>
  bool follow(uint32_t pos, const std::string& link, const std::string& chain, InChain in_chain,
              UserRecord* record) {
    if (!is_record(pos, link)) return false;
    const Mark& m = mark(pos);
    // in_chain is asked only about marked records. The caller sets the mark after follow succeeds,
    // because what to store as owner differs between bucket chains and record chains.
    if (m.use != Use::NONE && in_chain(m)) {
      fault(format("%s: cycle: %s leads back to record %u", chain.c_str(), link.c_str(), pos));
      return false;
    }
    if (m.use != Use::NONE) {
      fault(format("record %u is reached twice: by %s and as %s", pos, link.c_str(),
                   describe(m).c_str()));
      return false;
    }
    return read_record(pos, record);
  }

  // A link that cannot be followed ends this bucket's walk; records behind it that nothing else
  // reaches are later reported as leaked.
  void walk_bucket(int bucket, uint32_t head) {
    std::string link = format("head of bucket %d", bucket);
    for (uint32_t pos = head; pos != 0;) {
      auto in_bucket = [bucket](const Mark& m) {
        // The owner separates a cycle from a collision: while bucket 3 is walked, a record marked
        // {FIRST, 3} closes a cycle, but one marked {FIRST, 5} is reached twice.
        return m.use == Use::FIRST && m.owner == static_cast<uint32_t>(bucket);
      };
      UserRecord first;
      if (!follow(pos, link, format("bucket %d", bucket), in_bucket, &first)) return;
      // Must be set before check_user runs, or a next_chunk leading back to this record would be
      // taken for a fresh record.
      mark(pos) = {Use::FIRST, static_cast<uint32_t>(bucket)};
      check_user(bucket, pos, first);
      link = format("next_user of record %u", pos);
      // Taken from the copy read before check_user, so a broken record chain of one user does not
      // stop the walk to the next user.
      pos = first.next_user;
    }
  }

  // Appends the name part of the record at pos to *name, up to NAME_LIMIT
  // bytes, and checks its form; the part's length (64 when it has no NUL).
  size_t take_name_part(uint32_t pos, const UserRecord& record, std::string* name) {
    const auto* part = reinterpret_cast<const char*>(record.name_part);
    size_t length = strnlen(part, UDB_NAME_PART);
    if (length == 0) {
      fault(format("record %u: empty name part", pos));
      return 0;
    }
    // Does nothing for a full part, whose length is already UDB_NAME_PART. One stray byte is
    // enough for the fault, so the loop stops there.
    for (size_t i = length; i < UDB_NAME_PART; ++i) {
      if (part[i] != '\0') {
        fault(format("record %u: name part not NUL-padded after byte %zu", pos, length));
        break;
      }
    }
    // With 4090 bytes held and a part of 64, this appends min(64, 4096 - 4090) = 6 bytes; at 4096
    // it appends none. The inner min keeps the unsigned subtraction from wrapping.
    name->append(part, std::min(length, NAME_LIMIT - std::min(NAME_LIMIT, name->size())));
    return length;
  }

  // Walks the record chain of the user whose first record is at first_pos.
  void check_user(int bucket, uint32_t first_pos, const UserRecord& first) {
    if (first.prev_chunk != 0) {
      fault(format("record %u: first record of a user with prev_chunk %u", first_pos,
                   first.prev_chunk));
    }
    std::string name;
    // Counts the full length while name stops at NAME_LIMIT: 65 full parts give 4160 here and 4096
    // bytes in name, so the fault can state the real length.
    size_t name_length = 0;
    // A chain cut short by a fault gives no name worth comparing.
    bool complete = false;
    uint32_t pos = first_pos;
    UserRecord record = first;
    for (;;) {
      size_t part_length = take_name_part(pos, record, &name);
      name_length += part_length;
      uint32_t next = record.next_chunk;
      if (next == 0) {
        // An empty last part leaves the user incomplete, so its name is neither hashed nor listed.
        complete = part_length > 0;
        break;
      }
      // This fault and the ones on prev_chunk, next_user and dir_pos do not end the walk, so the
      // remaining records are still marked and not mistaken for leaked ones.
      if (part_length < UDB_NAME_PART) {
        fault(format("record %u: a short name part is not the last", pos));
      }
      std::string link = format("next_chunk of record %u", pos);
      auto in_user = [next, first_pos](const Mark& m) {
        // The first record is marked FIRST with its bucket as owner, so the PART test cannot
        // recognise it and its position is compared directly.
        return next == first_pos || (m.use == Use::PART && m.owner == first_pos);
      };
      UserRecord part;
      std::string chain = format("record chain of the user at %u", first_pos);
      if (!follow(next, link, chain, in_user, &part)) break;
      mark(next) = {Use::PART, first_pos};
      // The back link names the record just left, not the first one: in a chain 1000, 2000, 3000
      // the last must hold 2000.
      if (part.prev_chunk != pos) {
        fault(format("record %u: prev_chunk %u disagrees with %s", next, part.prev_chunk,
                     link.c_str()));
      }
      if (part.next_user != 0) {
        fault(format("record %u: a later record of a user with next_user %u", next,
                     part.next_user));
      }
      if (part.dir_pos != first.dir_pos) {
        fault(format("record %u: dir_pos %u differs from %u in the user's first record", next,
                     part.dir_pos, first.dir_pos));
      }
      pos = next;
      record = part;
    }
    CheckedUser user;
    user.name = name;
    user.position = first_pos;
    user.bucket = bucket;
    user.dir_pos = first.dir_pos;
    user.whole = complete && name_length <= NAME_LIMIT;
    if (name_length > NAME_LIMIT) {
      fault(format("user at %u: name of %zu bytes, longer than a lookup can compare (%zu)",
                   first_pos, name_length, NAME_LIMIT));
    } else if (complete) {
      finish_user(bucket, &user);
    }
    // Broken and overlong users are added too, with whole false and as much of the name as was
    // gathered.
    report_->reached.push_back(std::move(user));
  }

  // Only for whole names within NAME_LIMIT, since a cut name would hash to an unrelated bucket and
  // could falsely match another user.
  void finish_user(int bucket, CheckedUser* user) {
    const std::string& name = user->name;
    report_->users.push_back(name);
    int hashed = udb_hash(name.c_str());
    if (hashed != bucket) {
      fault(format("user %s at %u is in bucket %d but hashes to bucket %d", quoted(name).c_str(),
                   user->position, bucket, hashed));
    }
    // emplace keeps the entry already there, so a third user of the same name is also reported
    // against the first.
    auto [seen, fresh] = names_.emplace(name, user->position);
    if (!fresh) {
      fault(format("user %s at %u has the name of the user at %u", quoted(name).c_str(),
                   user->position, seen->second));
    }
    if (user->dir_pos != 0) {
      user->dir_sound = check_directory(user->position, user->dir_pos, &user->directory);
    }
  }

  // A dir_pos must name the start of a NUL-terminated absolute directory
  // that a lookup can read whole; true with *dir that directory.
  bool check_directory(uint32_t user, uint32_t dir_pos, std::string* dir_out) {
    std::string where = format("user at %u: dir_pos %u", user, dir_pos);
    const char* what = nullptr;
    // Room for the byte before the string, DIR_LIMIT bytes of directory and the closing NUL.
    char bytes[DIR_LIMIT + 2];
    ssize_t got = 0;
    // A missing path-info file is a fault only through this test, when a user has a nonzero
    // dir_pos.
    if (pathinfo_fd_ < 0) {
      what = ": there is no readable path-info file";
    } else if (dir_pos < PDB_HEADER_SIZE) {
      what = ": points into the path-info header";
    } else if (dir_pos >= pathinfo_size_) {
      what = ": points beyond the end of the path-info file";
    } else {
      off_t start = dir_pos - 1;  // the byte before must end the previous string
      got = pread_full(pathinfo_fd_, bytes, sizeof bytes, start);
      // Needs the preceding byte and at least one byte of the directory; a read error also lands
      // here. A string right at PDB_HEADER_SIZE has no string before it, so the next test leaves
      // its preceding byte alone.
      if (got < 2) {
        what = ": cannot be read";
      } else if (dir_pos > PDB_HEADER_SIZE && bytes[0] != '\0') {
        what = ": points into the middle of a string";
      }
    }
    if (what != nullptr) {
      fault(where + what);
      return false;
    }
    const char* dir = bytes + 1;
    // The search covers only bytes actually read, less the preceding one, so a string cut off by
    // the end of the file also fails here.
    const void* end = memchr(dir, '\0', static_cast<size_t>(got - 1));
    if (end == nullptr) {
      fault(where + format(": no NUL within %zu bytes", DIR_LIMIT));
      return false;
    }
    // Rejects an empty string as well, whose first byte is the NUL.
    if (dir[0] != '/') {
      fault(where + ": not an absolute directory");
      return false;
    }
    *dir_out = dir;
    return true;
  }

  // Free records are linked through next_chunk. The walk stops at the first record already marked:
  // FREE means a cycle, anything else means a user's chain holds it too.
  void walk_free_list(uint32_t head) {
    std::string link = "free-list head";
    for (uint32_t pos = head; pos != 0;) {
      if (!is_record(pos, link)) return;
      Mark& m = mark(pos);
      if (m.use == Use::FREE) {
        fault(format("free list: cycle: %s leads back to record %u", link.c_str(), pos));
        return;
      }
      if (m.use != Use::NONE) {
        fault(format("record %u is both in use (%s) and free (by %s)", pos, describe(m).c_str(),
                     link.c_str()));
        return;
      }
      UserRecord record;
      if (!read_record(pos, &record)) return;
      m.use = Use::FREE;
      ++report_->free_records;
      link = format("next_chunk of free record %u", pos);
      pos = record.next_chunk;
    }
  }

  // Joins neighbouring unmarked records into one fault, so a long lost stretch does not produce a
  // line per record.
  void report_unreached() {
    size_t count = marks_.size();
    for (size_t i = 0; i < count;) {
      if (marks_[i].use != Use::NONE) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < count && marks_[end].use == Use::NONE) ++end;
      uint64_t from = UDB_HEADER_SIZE + i * uint64_t{UDB_RECORD_SIZE};
      if (end - i == 1) {
        fault(format("record %llu is reachable from nowhere (leaked)",
                     static_cast<unsigned long long>(from)));
      } else {
        // Position of the last record in the run, not its end: for indexes 3 to 5, i is 3 and end
        // is 6, so it lies two records past from.
        uint64_t to = from + (end - i - 1) * uint64_t{UDB_RECORD_SIZE};
        fault(format("records %llu to %llu (%zu records) are reachable from nowhere (leaked)",
                     static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                     end - i));
      }
      i = end;
    }
    if (unaddressable_ > 0) {
      fault(format("%llu records lie beyond what a 32-bit position can reach",
                   static_cast<unsigned long long>(unaddressable_)));
    }
    if (partial_bytes_ > 0 && !partial_reached_) {
      report_->notes.push_back(
          format("a partial record of %llu bytes at %llu ends the file; nothing points to it "
                 "(an append that did not complete)",
                 static_cast<unsigned long long>(partial_bytes_),
                 static_cast<unsigned long long>(partial_pos_)));
    }
  }

  FILE* userinfo_;
  int pathinfo_fd_;
  uint64_t pathinfo_size_;
  CheckReport* report_;
  std::vector<Mark> marks_;
  std::map<std::string, uint32_t> names_;
  uint64_t partial_pos_ = 0;
  uint64_t partial_bytes_ = 0;
  bool partial_reached_ = false;
  uint64_t unaddressable_ = 0;
};

// Checks the signature and version at the start of a database file;
// false when the header is too short to hold them.
bool check_signature(int fd, const char* file, const char* signature, CheckReport* report) {
  unsigned char header[SIGNATURE_SIZE + 4];
  ssize_t got = pread_full(fd, header, sizeof header, 0);
  if (got != static_cast<ssize_t>(sizeof header)) {
    report->faults.push_back(format("%s: header cut short", file));
    return false;
  }
  // A wrong signature or an old version is a fault but still returns true, so the walk goes on and
  // reports the rest. A version newer than FORMAT_VERSION passes.
  if (memcmp(header, signature, SIGNATURE_SIZE) != 0) {
    report->faults.push_back(format("%s: wrong signature", file));
  }
  uint32_t version = be32_get(header + SIGNATURE_SIZE);
  if (version < FORMAT_VERSION) {
    report->faults.push_back(format("%s: format version 0x%08X is older than 0x%08X", file,
                                    version, FORMAT_VERSION));
  }
  return true;
}

// What an open that failed with error says about a file: damage (a fault)
// when nothing usable is there, else that it cannot be read.
void report_open_failure(const char* file, const char* path, int error, CheckReport* report) {
  if (error == ENOENT || error == ELOOP || error == NOT_REGULAR_FILE) {
    report->faults.push_back(format("%s %s: %s", file, path,
                                    error == ENOENT  ? "missing"
                                    : error == ELOOP ? "is a symbolic link"
                                                     : "is not a regular file"));
  } else {
    report->unreadable.push_back(format("cannot read the %s %s (%s)", file, path, strerror(error)));
  }
}

// A pending journal is only a note, as the next start completes the change. Failures that call for
// someone to replace the file are faults; other errors leave the question open and go to
// unreadable.
void check_journal(const char* userinfo_path, CheckReport* report) {
  int error = 0;
  JournalState journal = udb_journal_pending(userinfo_path, &error);
  std::string path = std::string(userinfo_path) + JOURNAL_SUFFIX;
  if (journal == JOURNAL_PENDING) {
    report->notes.push_back("a change interrupted by a crash is journaled; the next start of the "
                            "daemon finishes it");
  } else if (journal == JOURNAL_UNREADABLE && (error == ELOOP || error == EINVAL || error == EFBIG)) {
    // The next start cannot finish such a journal and refuses to serve.
    report->faults.push_back(format("journal %s: %s", path.c_str(),
                                    error == ELOOP    ? "is a symbolic link"
                                    : error == EINVAL ? "is not a regular file"
                                                      : "is larger than any journal"));
  } else if (journal == JOURNAL_UNREADABLE) {
    report->unreadable.push_back(format("cannot read the journal %s (%s): whether a change is "
                                        "pending is unknown",
                                        path.c_str(), strerror(error)));
  }
}

}  // namespace

// Adds to *report without clearing it, so that db_check's journal findings survive; other callers
// should pass a fresh report.
void db_check_open(int userinfo_fd, int pathinfo_fd, CheckReport* report) {
  struct stat st;
  if (fstat(userinfo_fd, &st) != 0) {
    report->unreadable.push_back(format("cannot read the user-info file (%s)", strerror(errno)));
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pathinfo_size = 0;
  if (pathinfo_fd >= 0) {
    if (fstat(pathinfo_fd, &st) != 0 ||
        !check_signature(pathinfo_fd, "path-info file", PATHINFO_SIGNATURE, report)) {
      // Changes only the local copy; the caller's descriptor stays open. From here on the
      // path-info file counts as absent.
      pathinfo_fd = -1;
    } else {
      pathinfo_size = static_cast<uint64_t>(st.st_size);
    }
  }
  if (!check_signature(userinfo_fd, "user-info file", USERINFO_SIGNATURE, report)) return;
  // Also protects the unsigned subtraction in the Checker's constructor.
  if (size < static_cast<uint64_t>(UDB_HEADER_SIZE)) {
    report->faults.push_back(format("user-info file: header cut short at %llu of %ld bytes",
                                    static_cast<unsigned long long>(size), UDB_HEADER_SIZE));
    return;
  }
  // The stream reads through a descriptor of its own; the caller's stays open.
  UniqueFd own(fcntl(userinfo_fd, F_DUPFD_CLOEXEC, 0));
  // A duplicated descriptor shares its file offset with the original, so the walk moves the
  // caller's read position.
  UniqueFile stream(own ? fdopen(own.get(), "rb") : nullptr);
  // The stream now closes the descriptor; keeping it in own as well would close it twice. If
  // fdopen failed, own still closes it.
  if (stream) own.release();
  if (!stream) {
    report->unreadable.push_back(format("cannot read the user-info file (%s)", strerror(errno)));
    return;
  }
  Checker(stream.get(), size, pathinfo_fd, pathinfo_size, report).run();
}

void db_check(const char* userinfo_path, const char* pathinfo_path, CheckReport* report) {
  *report = CheckReport();
  check_journal(userinfo_path, report);
  UniqueFd userinfo = open_regular_read(userinfo_path, false);
  if (!userinfo) {
    report_open_failure("user-info file", userinfo_path, errno, report);
    return;
  }
  UniqueFd pathinfo = open_regular_read(pathinfo_path, false);
  // Absence is allowed, since users with the default directory need no path-info file. The check
  // goes on after other failures too, without stored directories.
  if (!pathinfo && errno != ENOENT) report_open_failure("path-info file", pathinfo_path, errno, report);
  db_check_open(userinfo.get(), pathinfo.get(), report);
}
