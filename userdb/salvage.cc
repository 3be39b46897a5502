#include "userdb/salvage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/byte_order.h"
#include "base/printable.h"
#include "userdb/header.h"
#include "userdb/record.h"
#include "userdb/walk.h"

namespace {

constexpr size_t NAME_LIMIT = 2048;  // names the daemon takes are shorter
constexpr int NOBODY = -1;
constexpr int FREE = -2;

std::string at_text(uint32_t pos) { return std::to_string(pos); }

bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A user as its first record and the records that follow it tell, with
// the first reason to doubt it.
struct Candidate {
  std::string name;
  uint32_t first = 0;
  int bucket = -1;  // the chain it was reached in; -1: reached from nowhere
  uint32_t dir_pos = 0;
  std::string directory;
  std::vector<uint32_t> records;
  bool whole = false;  // its name ends where it should
  bool piece = false;  // another user's record links on to its first: a part of that name
  bool merged = false;  // a piece joined again to the name it breaks off from
  uint32_t stopped_at = 0;  // the record with no back link where its chain was left
  std::string doubt;
};

class Salvage {
 public:
  Salvage(const std::string& bytes, int pathinfo_fd, const std::string& users_dir)
      : bytes_(bytes), pathinfo_fd_(pathinfo_fd), users_dir_(users_dir) {
    records_ = static_cast<uint32_t>((bytes.size() - UDB_HEADER_SIZE) / UDB_RECORD_SIZE);
    claim_.assign(records_, NOBODY);
    struct stat st;
    if (pathinfo_fd >= 0 && fstat(pathinfo_fd, &st) == 0) pathinfo_size_ = static_cast<uint64_t>(st.st_size);
  }

  void run(RepairPlan* plan) {
    plan->records = records_;
    walk_buckets();
    walk_free(plan);
    take_freed_users();
    for (uint32_t i = 0; i < records_; ++i) {
      if (claim_[i] != NOBODY) continue;
      UserRecord record = read(position(i));
      if (record.prev_chunk == 0 && record.name_part[0] != '\0') follow(position(i), -1);
    }
    // Only now, when every sound chain has taken its records, is a first
    // record with a back link that no one else holds judged as the user
    // its bucket says it is.
    for (const auto& [pos, bucket] : head_back_) {
      const int holder = claim_[index(pos)];
      if (holder != NOBODY && holder != FREE) continue;
      const size_t id = candidates_.size();
      follow(pos, -1, "record " + at_text(pos) + ", the first of the user that bucket " + std::to_string(bucket) +
                          " reaches, has the back link " + at_text(read(pos).prev_chunk) + ", not 0");
      Candidate& c = candidates_[id];
      // A whole name comes off the free list into lost-and-found, as a
      // deleted user that damage linked in again would; the pieces of
      // one stay where the free list holds them.
      if (holder == FREE && c.whole && udb_hash(c.name.c_str()) != bucket) {
        c.doubt += ", its name hashes to bucket " + std::to_string(udb_hash(c.name.c_str())) +
                   ", and the free list holds it, as after a delete";
      } else if (holder == FREE && !c.whole) {
        give_back(id);
      }
    }
    decide(plan);
  }

 private:
  static uint32_t position(uint32_t index) { return UDB_HEADER_SIZE + index * UDB_RECORD_SIZE; }
  bool valid(uint32_t pos) const {
    return pos >= UDB_HEADER_SIZE && (pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE == 0 &&
           (pos - UDB_HEADER_SIZE) / UDB_RECORD_SIZE < records_;
  }
  static uint32_t index(uint32_t pos) { return (pos - UDB_HEADER_SIZE) / UDB_RECORD_SIZE; }
  UserRecord read(uint32_t pos) const {
    UserRecord record;
    udb_decode_record(reinterpret_cast<const unsigned char*>(bytes_.data() + pos), &record);
    return record;
  }
  uint32_t word(size_t offset) const {
    return be32_get(reinterpret_cast<const unsigned char*>(bytes_.data() + offset));
  }
  void doubt(Candidate* c, const std::string& why) {
    if (c->doubt.empty()) c->doubt = why;
  }

  // Follows the record chain from first, taking each record no one else
  // holds, checking every link against its back link. With a doubt
  // already known, the first record's own back link is not looked at.
  void follow(uint32_t first, int bucket, const std::string& known = "") {
    const int id = static_cast<int>(candidates_.size());
    candidates_.push_back(Candidate{});
    Candidate& c = candidates_.back();
    c.first = first;
    c.bucket = bucket;
    c.dir_pos = read(first).dir_pos;
    c.doubt = known;
    uint32_t prev = 0;
    for (uint32_t pos = first;;) {
      if (!valid(pos)) {
        doubt(&c, "record " + at_text(prev) + " links on to " + at_text(pos) + ", which is no record");
        break;
      }
      const UserRecord r = read(pos);
      const int holder = claim_[index(pos)];
      if (holder == id) {
        doubt(&c, "its record chain runs in a circle at " + at_text(pos));
        break;
      }
      if (r.prev_chunk != prev && !(pos == first && !known.empty())) {
        const std::string wrong =
            "record " + at_text(pos) + " has the back link " + at_text(r.prev_chunk) + ", not " + at_text(prev);
        // A back link that its own target confirms, or none at all (a
        // first record), says the forward link is the false one: to
        // follow it would join two names.
        const bool confirmed =
            r.prev_chunk == 0 || (valid(r.prev_chunk) && read(r.prev_chunk).next_chunk == pos);
        if (pos == first || confirmed || (holder != NOBODY && holder != FREE)) {
          // Where a record without a back link begins a user of its own
          // that nothing reaches, it may be the rest of this name.
          const bool alone = holder == NOBODY || (holder >= 0 && candidates_[holder].first == pos &&
                                                  candidates_[holder].bucket < 0);
          if (r.prev_chunk == 0 && alone && pos != first) c.stopped_at = pos;
          doubt(&c, wrong);
          break;
        }
        doubt(&c, wrong + ", and record " + at_text(r.prev_chunk) + " does not link on to it: the back link is damaged");
      }
      if (holder == FREE) {
        // Only a user judged after the free list meets it here. The
        // record holds a part of this name: the name goes to
        // lost-and-found whole, the record with it, off the free list.
        doubt(&c, "record " + at_text(pos) + " is also on the free list");
        taken_from_free_.insert(pos);
      } else if (holder != NOBODY) {
        doubt(&c, "record " + at_text(pos) + " is also a record of the user at " + at_text(candidates_[holder].first));
        doubt(&candidates_[holder], "record " + at_text(pos) + " is also reached from the user at " + at_text(first));
        break;
      }
      claim_[index(pos)] = id;
      c.records.push_back(pos);
      if (pos != first && r.next_user != 0)
        doubt(&c, "record " + at_text(pos) + " is not its first, yet has a next_user");
      if (r.dir_pos != c.dir_pos) doubt(&c, "its records disagree on dir_pos");
      const auto* part = reinterpret_cast<const char*>(r.name_part);
      const size_t length = strnlen(part, UDB_NAME_PART);
      if (length == 0) {
        doubt(&c, "record " + at_text(pos) + " holds an empty name part");
        break;
      }
      c.name.append(part, length);
      if (c.name.size() >= NAME_LIMIT) {
        doubt(&c, "its name grows past " + std::to_string(NAME_LIMIT) + " bytes");
        break;
      }
      if (length < UDB_NAME_PART || r.next_chunk == 0) {
        c.whole = true;
        if (r.next_chunk != 0) {
          doubt(&c,
                "its short name part at " + at_text(pos) + " is not the last: it links on to " + at_text(r.next_chunk));
        }
        break;
      }
      prev = pos;
      pos = r.next_chunk;
    }
    if (!c.whole) doubt(&c, "its name breaks off");
  }

  void walk_buckets() {
    for (int b = 0; b < UDB_BUCKETS; ++b) {
      uint32_t from = 0;
      for (uint32_t pos = word(UDB_BUCKET_OFFSET + 4 * b); pos != 0;) {
        if (!valid(pos)) {
          // A link to where a record would lie past the end, as a file cut
          // short leaves them, may lead to users whose records are gone:
          // said, not silent. Other garbage is only damage.
          if (pos < UDB_HEADER_SIZE || (pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE != 0) break;
          LostEntry gone;
          gone.why = "the chain of bucket " + std::to_string(b) +
                     (from == 0 ? "" : ", after the user at " + at_text(from)) + ", links to " + at_text(pos) +
                     ", which is no record of the file: any users from there on are gone";
          gone_.push_back(std::move(gone));
          break;
        }
        if (claim_[index(pos)] != NOBODY) break;  // the rest is found as reached from nowhere
        if (read(pos).prev_chunk != 0) {
          // A later part of some name, or a user whose back link is
          // damaged: judged once every sound chain has taken its records.
          if (!head_back_.emplace(pos, b).second) break;  // a circle through such records
          from = pos;
          pos = read(pos).next_user;
          continue;
        }
        const size_t id = candidates_.size();
        follow(pos, b);
        Candidate& c = candidates_[id];
        if (c.records.empty()) {
          candidates_.pop_back();
          break;
        }
        const uint32_t next = read(pos).next_user;
        if (c.whole && udb_hash(c.name.c_str()) != b) {
          // Not this bucket's user: judged below as a user off every
          // chain, by its directory.
          for (uint32_t record : c.records) claim_[index(record)] = NOBODY;
          candidates_.pop_back();
          if (!off_chain_.emplace(pos, b).second) break;  // a circle through such users
        }
        from = pos;
        pos = next;
      }
    }
  }

  void walk_free(RepairPlan* plan) {
    for (uint32_t pos = word(UDB_FREE_HEAD_OFFSET); pos != 0 && valid(pos);) {
      int& holder = claim_[index(pos)];
      if (holder == FREE) break;  // a circle: the rest is on the list already
      if (holder != NOBODY) {
        doubt(&candidates_[holder], "record " + at_text(pos) + " is also on the free list, as after a delete");
        break;
      }
      holder = FREE;
      plan->free.push_back(pos);
      pos = read(pos).next_chunk;
    }
  }

  // A user that a bucket reaches where its name does not belong, and
  // whose records the free list holds whole, is a deleted user that
  // damage linked in again, or a live one the free list took in by
  // damage: not kept, but its name goes to lost-and-found with its
  // records, so that restore can bring it back if it was live.
  void take_freed_users() {
    for (const auto& [first, bucket] : off_chain_) {
      if (claim_[index(first)] != FREE) continue;
      const size_t id = candidates_.size();
      follow(first, -1, "the chain of bucket " + std::to_string(bucket) + " reaches it");
      Candidate& c = candidates_[id];
      if (!c.whole) {
        give_back(id);
        continue;
      }
      c.doubt += ", but its name hashes to bucket " + std::to_string(udb_hash(c.name.c_str())) +
                 " and the free list holds it, as after a delete";
    }
  }

  // Undoes the last candidate, id: its records go back to the free list
  // or to no one, as they were.
  void give_back(size_t id) {
    for (uint32_t record : candidates_[id].records) {
      claim_[index(record)] = taken_from_free_.erase(record) != 0 ? FREE : NOBODY;
    }
    candidates_.pop_back();
  }

  // Whether a record other than piece, not of the name that holds
  // linking, names linking as its back link.
  bool backed_by_another(uint32_t linking, uint32_t piece) const {
    const Backers& b = backers_[index(linking)];
    if (b.count > 2) return true;
    const int holder = claim_[index(linking)];
    for (uint32_t k = 0; k < b.count; ++k) {
      // A free record that begins a chain of its own, its next record
      // naming it back, has its back link from damage or from the user
      // it once was: no evidence.
      const int other = claim_[index(b.at[k])];
      const uint32_t next = read(b.at[k]).next_chunk;
      const bool heads_a_chain = valid(next) && read(next).prev_chunk == b.at[k];
      if (b.at[k] != piece && other != holder && !(other == FREE && heads_a_chain)) return true;
    }
    return false;
  }

  void lose(RepairPlan* plan, const Candidate& c, const std::string& why) {
    LostEntry entry;
    entry.name = c.name;
    entry.restorable = c.whole && !c.piece && !c.name.empty() && names_.insert(c.name).second;
    entry.directory = c.directory;
    entry.records = c.records;
    entry.why = why;
    plan->lost.push_back(std::move(entry));
  }

  void decide(RepairPlan* plan) {
    if (!taken_from_free_.empty()) {
      plan->free.erase(std::remove_if(plan->free.begin(), plan->free.end(),
                                      [this](uint32_t pos) { return taken_from_free_.count(pos) != 0; }),
                       plan->free.end());
    }
    // A record nothing reaches that another user's record links on to is
    // a later part of that name whose back link was lost, not a user. A
    // short name part ends its name: its link on is damage, no evidence.
    std::vector<uint32_t> linked_from(records_, 0);
    backers_.assign(records_, {});
    for (uint32_t i = 0; i < records_; ++i) {
      const uint32_t back = read(position(i)).prev_chunk;
      if (valid(back) && back != position(i)) backers_[index(back)].add(position(i));
    }
    for (const Candidate& c : candidates_) {
      for (uint32_t pos : c.records) {
        const UserRecord r = read(pos);
        if (strnlen(reinterpret_cast<const char*>(r.name_part), UDB_NAME_PART) < UDB_NAME_PART) continue;
        uint32_t next = r.next_chunk;
        if (valid(next) && next != c.first) linked_from[index(next)] = pos;
      }
    }
    for (Candidate& c : candidates_) {
      if (c.bucket >= 0 || linked_from[index(c.first)] == 0) continue;
      // Another record that names the linking one as its back link says
      // that link on is the damaged one: this is a user of its own.
      const uint32_t from_pos = linked_from[index(c.first)];
      if (backed_by_another(from_pos, c.first)) continue;
      c.piece = true;
      doubt(&c, "record " + at_text(linked_from[index(c.first)]) +
                    " links on to it: it is a part of another name whose back link is lost");
      // The name whose chain was left at this record for want of a back
      // link takes it back: the name is then read as a walk reads it.
      const int holder = claim_[index(linked_from[index(c.first)])];
      if (holder < 0) continue;
      Candidate& from = candidates_[holder];
      if (&from == &c || from.whole || from.stopped_at != c.first) continue;
      from.doubt += ", yet record " + at_text(from.records.back()) + " links on to it: its back link is damaged";
      from.name += c.name;
      from.records.insert(from.records.end(), c.records.begin(), c.records.end());
      from.whole = c.whole;
      c.records.clear();
      c.merged = true;
    }
    std::vector<const Candidate*> keep;
    for (Candidate& c : candidates_) {
      if (c.doubt.empty() && c.dir_pos != 0) {
        std::string what = udb_stored_dir_at(pathinfo_fd_, pathinfo_size_, c.dir_pos, &c.directory);
        if (!what.empty()) {
          c.directory.clear();
          doubt(&c, "its stored directory at " + at_text(c.dir_pos) + " " + what);
        }
      }
      auto off = off_chain_.find(c.first);
      const std::string reached = off == off_chain_.end()
                                      ? "nothing reaches it"
                                      : "its name hashes to bucket " + std::to_string(udb_hash(c.name.c_str())) +
                                            ", not to the bucket " + std::to_string(off->second) + " it was found in,";
      if (c.doubt.empty() && c.bucket < 0 && !is_directory(udb_user_directory(c.name, c.directory, users_dir_))) {
        doubt(&c, reached + " and its directory " + printable(udb_user_directory(c.name, c.directory, users_dir_)) +
                      " is missing" + (off == off_chain_.end() ? ", as after a delete" : ""));
      }
      if (c.doubt.empty() && kept_names_.count(c.name) != 0) doubt(&c, "a second user of that name");
      if (!c.doubt.empty()) continue;
      kept_names_.insert(c.name);
      keep.push_back(&c);
    }
    std::vector<DirUser> dirs;
    for (const Candidate* c : keep) dirs.push_back({c->name, c->directory});
    std::vector<std::string> clash(keep.size());
    for (const DirClash& d : udb_dir_clashes(dirs, users_dir_)) clash[d.user] = d.line;
    // A kept name needs no second line in the lost-and-found dump.
    for (size_t i = 0; i < keep.size(); ++i) {
      if (clash[i].empty()) names_.insert(keep[i]->name);
    }
    for (size_t i = 0; i < keep.size(); ++i) {
      const Candidate& c = *keep[i];
      if (!clash[i].empty()) {
        lose(plan, c, clash[i]);
        continue;
      }
      std::string line = quoted_name(c.name);
      if (c.bucket < 0) {
        line += off_chain_.count(c.first) != 0
                    ? ", found at " + at_text(c.first) + " in another bucket's chain, moved to its own"
                    : ", found at " + at_text(c.first) + " where nothing reached it, linked to its bucket";
      }
      plan->kept.push_back({c.name, c.dir_pos, c.directory, c.records, line});
    }
    for (const Candidate& c : candidates_) {
      if (!c.doubt.empty() && !c.merged) lose(plan, c, c.doubt);
    }
    for (LostEntry& entry : gone_) plan->lost.push_back(std::move(entry));
    for (uint32_t i = 0; i < records_; ++i) {
      if (claim_[i] != NOBODY) continue;
      // A record of nothing but zeros holds nothing: it counts as free.
      if (bytes_.compare(position(i), UDB_RECORD_SIZE, std::string(UDB_RECORD_SIZE, '\0')) == 0) {
        plan->free.push_back(position(i));
        continue;
      }
      LostEntry entry;
      entry.records.push_back(position(i));
      entry.why = "no user and no free list holds it";
      plan->lost.push_back(std::move(entry));
    }
  }

  const std::string& bytes_;
  int pathinfo_fd_;
  std::string users_dir_;
  uint64_t pathinfo_size_ = 0;
  uint32_t records_ = 0;
  std::vector<int> claim_;  // per record: the candidate holding it, NOBODY or FREE
  std::vector<Candidate> candidates_;
  std::map<uint32_t, int> off_chain_;
  // Per record: how many records name it as their back link, and the
  // first two of them.
  struct Backers {
    uint32_t count = 0;
    uint32_t at[2] = {0, 0};
    void add(uint32_t pos) {
      if (count < 2) at[count] = pos;
      ++count;
    }
  };
  std::vector<Backers> backers_;
  std::set<uint32_t> taken_from_free_;  // records of users judged after the free list
  std::map<uint32_t, int> head_back_;  // first record with a back link -> the bucket that reaches it
  std::vector<LostEntry>
      gone_;  // links to users the file does not hold  // first record -> the bucket it was wrongly found in
  std::set<std::string> kept_names_;
  std::set<std::string> names_;  // spellings already given a line
};

}  // namespace

std::vector<NewUser> RepairPlan::keep() const {
  std::vector<NewUser> users;
  users.reserve(kept.size());
  for (const SalvagedUser& user : kept) users.push_back({user.name, user.dir_pos});
  return users;
}

std::vector<DirUser> RepairPlan::dirs() const {
  std::vector<DirUser> users;
  users.reserve(kept.size());
  for (const SalvagedUser& user : kept) users.push_back({user.name, user.directory});
  return users;
}

RepairPlan plan_repair(const std::string& userinfo, int pathinfo_fd, const std::string& users_dir) {
  RepairPlan plan;
  if (userinfo.size() < static_cast<size_t>(UDB_HEADER_SIZE)) return plan;
  Salvage salvage(userinfo, pathinfo_fd, users_dir);
  salvage.run(&plan);
  return plan;
}
