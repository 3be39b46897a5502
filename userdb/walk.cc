/*
 * Checks the structure of a user-info file without changing it: it walks the bucket chains, the
 * record chain of each user met there and then the free list, and adds what it finds to a
 * CheckReport. One mark per record, shared by these walks, holds what the record was first reached
 * as, so a second arrival shows as a cycle or a double use. The free list must follow the buckets,
 * whose marks it is judged by, and the search for unreached records must come last. A broken link
 * ends its own chain; an unreadable header word ends the whole check.
 */
#include "userdb/walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/printable.h"
#include "userdb/header.h"
#include "userdb/record.h"

namespace {

constexpr size_t NAME_LIMIT = 4096;              // longest name a lookup can reassemble
constexpr size_t DIR_LIMIT = 4095;               // longest directory a lookup reads
constexpr uint64_t POSITION_LIMIT = UINT32_MAX;  // positions are 32-bit

std::string quoted(const std::string& name) { return quoted_text(name, '"'); }

// What a record has been reached as, and from where.
enum class Use : uint8_t { NONE, FIRST, PART, FREE };
struct Mark {
  Use use = Use::NONE;
  uint32_t owner = 0;  // bucket of a first record; first record of a later part
};

// Good for one run: marks_ and names_ fill up as it goes, and a second run would find its records
// already reached. The descriptors and the report are borrowed.
class Checker {
 public:
  Checker(int userinfo_fd, uint64_t size, int pathinfo_fd, uint64_t pathinfo_size, CheckReport* report)
      : userinfo_(userinfo_fd), pathinfo_fd_(pathinfo_fd), pathinfo_size_(pathinfo_size), report_(report) {
    // size must be at least UDB_HEADER_SIZE; the subtraction is unsigned and would wrap to a huge
    // record count.
    uint64_t body = size - UDB_HEADER_SIZE;
    uint64_t whole = body / UDB_RECORD_SIZE;
    partial_bytes_ = body % UDB_RECORD_SIZE;
    // The end of the whole records. With 3 records and 10 bytes after the header, it lies 3
    // records past the header and partial_bytes_ is 10; without the 10 bytes it is the end of the
    // file.
    partial_pos_ = UDB_HEADER_SIZE + whole * UDB_RECORD_SIZE;
    // Records that start beyond what a 32-bit position can name are
    // unreachable by construction; they are counted, not tracked.
    uint64_t addressable = (POSITION_LIMIT - UDB_HEADER_SIZE) / UDB_RECORD_SIZE + 1;
    if (whole > addressable) {
      // Clamping keeps marks_ large enough for any 32-bit position on a record boundary, while
      // partial_pos_ still comes from the full count.
      unaddressable_ = whole - addressable;
      whole = addressable;
    }
    marks_.resize(whole);
  }

  void run() {
    for (int bucket = 0; bucket < UDB_BUCKETS; ++bucket) {
      uint32_t head = 0;
      if (!read_u32(UDB_BUCKET_OFFSET + 4L * bucket, &head)) return;
      walk_bucket(bucket, head);
    }
    // Says that the bucket heads could be read, not that their chains were sound.
    report_->buckets_read = true;
    uint32_t free_head = 0;
    // Going on without the free-list head would report the free records as leaked.
    if (!read_u32(UDB_FREE_HEAD_OFFSET, &free_head)) return;
    walk_free_list(free_head);
    report_unreached();
  }

 private:
  void fault(uint64_t position, std::string line) { report_->faults.push_back({position, std::move(line)}); }

  bool read_u32(long offset, uint32_t* value) {
    unsigned char bytes[4];
    if (pread_full(userinfo_, bytes, sizeof bytes, offset) == 4) {
      *value = be32_get(bytes);
      return true;
    }
    fault(offset, message_line("cannot read the header at byte %ld", offset));
    return false;
  }

  // True when pos names a whole record; otherwise one fault naming the link.
  bool is_record(uint32_t pos, uint64_t at, const std::string& link) {
    const char* what = nullptr;
    // Tested first, so that the subtraction in the next test never goes below zero.
    if (pos < UDB_HEADER_SIZE) {
      what = "points into the header";
    } else if ((pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE != 0) {
      what = "is not on a record boundary";
    } else if (pos == partial_pos_ && partial_bytes_ > 0) {
      // Remembered so that report_unreached does not also note that nothing points to the partial
      // record.
      partial_reached_ = true;
      what = "points at the partial record at the end of the file";
    } else if (pos >= partial_pos_) {
      what = "points beyond the end of the file";
    }
    if (what == nullptr) return true;
    fault(at, message_line("%s: position %u %s", link.c_str(), pos, what));
    return false;
  }

  // pos must have passed is_record, as the index is not checked here. The reference stays valid
  // because marks_ is not resized after construction.
  Mark& mark(uint32_t pos) { return marks_[(pos - UDB_HEADER_SIZE) / UDB_RECORD_SIZE]; }

  std::string describe(const Mark& m) const {
    switch (m.use) {
      case Use::FIRST:
        return message_line("the first record of a user in bucket %u", m.owner);
      case Use::PART:
        return message_line("a record of the user at %u", m.owner);
      case Use::FREE:
        return "a free record";
      case Use::NONE:
        break;
    }
    return "unreached";
  }

  bool read_record(uint32_t pos, UserRecord* record) {
    unsigned char bytes[UDB_RECORD_SIZE];
    if (pread_full(userinfo_, bytes, sizeof bytes, pos) == UDB_RECORD_SIZE) {
      udb_decode_record(bytes, record);
      return true;
    }
    fault(pos, message_line("record %u: cannot be read", pos));
    return false;
  }

  // Follows link to pos: true with the record read when pos is a whole
  // record reached for the first time. Otherwise one fault: a cycle when
  // the record already belongs to the chain being walked (in_chain), else a
  // record reached twice.
  template <typename InChain>
  bool follow(uint32_t pos, uint64_t at, const std::string& link, const std::string& chain, InChain in_chain,
              UserRecord* record) {
    if (!is_record(pos, at, link)) return false;
    const Mark& m = mark(pos);
    // in_chain chooses only between the two faults. Either way the walk of this chain stops and
    // the record keeps its first mark.
    if (m.use != Use::NONE && in_chain(m)) {
      fault(at, message_line("%s: cycle: %s leads back to record %u", chain.c_str(), link.c_str(), pos));
      return false;
    }
    if (m.use != Use::NONE) {
      fault(pos,
            message_line("record %u is reached twice: by %s and as %s", pos, link.c_str(), describe(m).c_str()));
      return false;
    }
    // The caller sets the mark, as it knows the owner, and must do so before it follows another
    // link; otherwise a record pointing at itself would look fresh.
    return read_record(pos, record);
  }

  void walk_bucket(int bucket, uint32_t head) {
    std::string link = message_line("head of bucket %d", bucket);
    uint64_t at = UDB_BUCKET_OFFSET + 4 * bucket;
    for (uint32_t pos = head; pos != 0;) {
      auto in_bucket = [bucket](const Mark& m) {
        return m.use == Use::FIRST && m.owner == static_cast<uint32_t>(bucket);
      };
      UserRecord first;
      // A broken link gives up the rest of this bucket only. Users behind it that nothing else
      // reaches turn up in report_unreached.
      if (!follow(pos, at, link, message_line("bucket %d", bucket), in_bucket, &first)) return;
      // Marked before check_user runs, so that a next_chunk leading back to this first record is
      // seen as a cycle and not read as a new part.
      mark(pos) = {Use::FIRST, static_cast<uint32_t>(bucket)};
      check_user(bucket, pos, first);
      link = message_line("next_user of record %u", pos);
      at = pos;
      pos = first.next_user;
    }
  }

  // Appends the name part of the record at pos to *name, up to NAME_LIMIT
  // bytes, and checks its form; the part's length (64 when it has no NUL).
  size_t take_name_part(uint32_t pos, const UserRecord& record, std::string* name) {
    const auto* part = reinterpret_cast<const char*>(record.name_part);
    size_t length = strnlen(part, UDB_NAME_PART);
    if (length == 0) {
      fault(pos, message_line("record %u: empty name part", pos));
      return 0;
    }
    for (size_t i = length; i < UDB_NAME_PART; ++i) {
      if (part[i] != '\0') {
        fault(pos, message_line("record %u: name part not NUL-padded after byte %zu", pos, length));
        break;
      }
    }
    // The text stops at NAME_LIMIT but the full length is returned, so the caller can tell a cut
    // name from one that just fits: after 64 full parts of 64 bytes, a 65th appends nothing, yet
    // the count goes from 4096 to 4160.
    name->append(part, std::min(length, NAME_LIMIT - std::min(NAME_LIMIT, name->size())));
    return length;
  }

  // Walks the record chain of the user whose first record is at first_pos.
  void check_user(int bucket, uint32_t first_pos, const UserRecord& first) {
    if (first.prev_chunk != 0) {
      fault(first_pos,
            message_line("record %u: first record of a user with prev_chunk %u", first_pos, first.prev_chunk));
    }
    std::string name;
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
        // An empty last part is already a fault and leaves the name incomplete. A name of exactly
        // 64 bytes ends in a full part whose next_chunk is 0, with no empty record after it.
        complete = part_length > 0;
        break;
      }
      // Reported without stopping, so that the records behind it are still marked as this user's
      // and not taken for leaked ones.
      if (part_length < UDB_NAME_PART) {
        fault(pos, message_line("record %u: a short name part is not the last", pos));
      }
      std::string link = message_line("next_chunk of record %u", pos);
      // The first record's mark holds its bucket, not first_pos, so only comparing the position
      // recognises a link back to it. Later parts are recognised by their owner.
      auto in_user = [next, first_pos](const Mark& m) {
        return next == first_pos || (m.use == Use::PART && m.owner == first_pos);
      };
      UserRecord part;
      std::string chain = message_line("record chain of the user at %u", first_pos);
      // Leaves complete false, so the part of the name read so far is neither hashed nor compared
      // with other names.
      if (!follow(next, pos + UDB_NEXT_CHUNK_FIELD, link, chain, in_user, &part)) break;
      mark(next) = {Use::PART, first_pos};
      if (part.prev_chunk != pos) {
        fault(next,
              message_line("record %u: prev_chunk %u disagrees with %s", next, part.prev_chunk, link.c_str()));
      }
      if (part.next_user != 0) {
        fault(next, message_line("record %u: a later record of a user with next_user %u", next, part.next_user));
      }
      if (part.dir_pos != first.dir_pos) {
        fault(next, message_line("record %u: dir_pos %u differs from %u in the user's first record", next,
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
      fault(first_pos, message_line("user at %u: name of %zu bytes, longer than a lookup can compare (%zu)",
                              first_pos, name_length, NAME_LIMIT));
    } else if (complete) {
      finish_user(bucket, &user);
    }
    // Holds damaged users too, with whole false when the name was cut short or is too long;
    // report_->users gets only the names that finish_user sees.
    report_->reached.push_back(std::move(user));
  }

  void finish_user(int bucket, CheckedUser* user) {
    const std::string& name = user->name;
    report_->users.push_back(name);
    int hashed = udb_hash(name.c_str());
    if (hashed != bucket) {
      fault(user->position, message_line("user %s at %u is in bucket %d but hashes to bucket %d",
                                   quoted(name).c_str(), user->position, bucket, hashed));
    }
    // emplace keeps the first position of a name, so a second and a third user of that name are
    // both reported against the first.
    auto [seen, fresh] = names_.emplace(name, user->position);
    if (!fresh) {
      fault(user->position, message_line("user %s at %u has the name of the user at %u", quoted(name).c_str(),
                                   user->position, seen->second));
    }
    if (user->dir_pos != 0) {
      user->dir_sound = check_directory(user->position, user->dir_pos, &user->directory);
    }
  }

  bool check_directory(uint32_t user, uint32_t dir_pos, std::string* dir_out) {
    std::string what = udb_stored_dir_at(pathinfo_fd_, pathinfo_size_, dir_pos, dir_out);
    if (what.empty()) return true;
    // Filed under the user's position, since dir_pos is a place in the path-info file and not in
    // this one.
    fault(user, message_line("user at %u: dir_pos %u: %s", user, dir_pos, what.c_str()));
    return false;
  }

  void walk_free_list(uint32_t head) {
    std::string link = "free-list head";
    uint64_t at = UDB_FREE_HEAD_OFFSET;
    for (uint32_t pos = head; pos != 0;) {
      if (!is_record(pos, at, link)) return;
      Mark& m = mark(pos);
      if (m.use == Use::FREE) {
        fault(at, message_line("free list: cycle: %s leads back to record %u", link.c_str(), pos));
        return;
      }
      if (m.use != Use::NONE) {
        fault(pos, message_line("record %u is both in use (%s) and free (by %s)", pos, describe(m).c_str(),
                          link.c_str()));
        // The next_chunk of a record in use belongs to its user's chain, so following it would
        // only repeat this fault for the records after it.
        return;
      }
      UserRecord record;
      if (!read_record(pos, &record)) return;
      // Set only after a successful read, so an unreadable free record is also listed as
      // unreached.
      m.use = Use::FREE;
      ++report_->free_records;
      link = message_line("next_chunk of free record %u", pos);
      at = pos + UDB_NEXT_CHUNK_FIELD;
      pos = record.next_chunk;
    }
  }

  void report_unreached() {
    size_t count = marks_.size();
    for (size_t i = 0; i < count;) {
      if (marks_[i].use != Use::NONE) {
        ++i;
        continue;
      }
      // Neighbouring unreached records share one fault, but each position goes into unreached. For
      // indexes 4 to 6, end becomes 7, and the line names the records at 4 and 6 and a count of 3.
      size_t end = i;
      while (end < count && marks_[end].use == Use::NONE) {
        report_->unreached.push_back(static_cast<uint32_t>(UDB_HEADER_SIZE + end * UDB_RECORD_SIZE));
        ++end;
      }
      uint64_t from = UDB_HEADER_SIZE + i * uint64_t{UDB_RECORD_SIZE};
      if (end - i == 1) {
        fault(from, message_line("record %llu is reachable from nowhere (leaked)",
                           static_cast<unsigned long long>(from)));
      } else {
        uint64_t to = from + (end - i - 1) * uint64_t{UDB_RECORD_SIZE};
        fault(from,
              message_line("records %llu to %llu (%zu records) are reachable from nowhere (leaked)",
                     static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), end - i));
      }
      i = end;
    }
    if (unaddressable_ > 0) {
      fault(0, message_line("%llu records lie beyond what a 32-bit position can reach",
                      static_cast<unsigned long long>(unaddressable_)));
    }
    // A note and not a fault: with no link to it, no chain is harmed, and the next add that needs
    // room at the end of the file writes over it.
    if (partial_bytes_ > 0 && !partial_reached_) {
      report_->notes.push_back(message_line(
          "a partial record of %llu bytes at %llu ends the file; nothing points to it "
          "(an append that did not complete)",
          static_cast<unsigned long long>(partial_bytes_), static_cast<unsigned long long>(partial_pos_)));
    }
  }

  int userinfo_;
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

}  // namespace

// Returns an empty string when dir_pos names a sound directory, else the reason in words, with
// *dir_out left untouched.
std::string udb_stored_dir_at(int pathinfo_fd, uint64_t pathinfo_size, uint32_t dir_pos,
                              std::string* dir_out) {
  // Room for the byte before the string, DIR_LIMIT bytes of directory and its NUL.
  char bytes[DIR_LIMIT + 2];
  ssize_t got = 0;
  if (pathinfo_fd < 0) return "there is no readable path-info file";
  // Also keeps dir_pos - 1 below from wrapping when dir_pos is 0.
  if (dir_pos < PDB_HEADER_SIZE) return "points into the path-info header";
  if (dir_pos >= pathinfo_size) return "points beyond the end of the path-info file";
  off_t start = dir_pos - 1;  // the byte before must end the previous string
  got = pread_full(pathinfo_fd, bytes, sizeof bytes, start);
  // A short read is normal near the end of the file, but the byte before and at least one byte of
  // the string must be there.
  if (got < 2) return "cannot be read";
  // The first string follows the header directly, so the byte before it is header data and need
  // not be NUL.
  if (dir_pos > PDB_HEADER_SIZE && bytes[0] != '\0') return "points into the middle of a string";
  const char* dir = bytes + 1;
  if (memchr(dir, '\0', static_cast<size_t>(got - 1)) == nullptr) {
    return message_line("no NUL within %zu bytes", DIR_LIMIT);
  }
  // An empty string fails here too, as its first byte is the NUL.
  if (dir[0] != '/') return "not an absolute directory";
  *dir_out = dir;
  return "";
}

// A pathinfo_fd of -1 is allowed and becomes a fault only for a user with a whole name and a
// nonzero dir_pos.
void udb_walk(int userinfo_fd, uint64_t size, int pathinfo_fd, uint64_t pathinfo_size, CheckReport* report) {
  Checker(userinfo_fd, size, pathinfo_fd, pathinfo_size, report).run();
}
