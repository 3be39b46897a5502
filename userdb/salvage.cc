#include "userdb/salvage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/io.h"
#include "base/printable.h"
#include "userdb/header.h"
#include "userdb/record.h"

namespace {

constexpr size_t NAME_LIMIT = 4096;  // longest name a lookup can compare

// A user's chain read from the records nothing reaches.
struct Found {
  std::string name;
  uint32_t first = 0;
  uint32_t dir_pos = 0;
  bool whole = false;
};

class UnreachedReader {
 public:
  UnreachedReader(int fd, const std::vector<uint32_t>& unreached)
      : fd_(fd), unreached_(unreached.begin(), unreached.end()) {}

  bool read(uint32_t pos, UserRecord* record) {
    unsigned char bytes[UDB_RECORD_SIZE];
    if (pread_full(fd_, bytes, sizeof bytes, pos) != UDB_RECORD_SIZE) return false;
    udb_decode_record(bytes, record);
    return true;
  }

  // Follows the chain that starts at first, through unreached records
  // each taken once, checking each back link. A name ends at its first
  // short part: a deleted user's last record links on into the free list.
  Found follow(uint32_t first, const UserRecord& record) {
    Found found;
    found.first = first;
    found.dir_pos = record.dir_pos;
    UserRecord current = record;
    uint32_t pos = first;
    for (;;) {
      taken_.insert(pos);
      const auto* part = reinterpret_cast<const char*>(current.name_part);
      size_t length = strnlen(part, UDB_NAME_PART);
      if (length == 0 || found.name.size() + length > NAME_LIMIT) return found;
      found.name.append(part, length);
      if (length < UDB_NAME_PART || current.next_chunk == 0) {
        found.whole = true;
        return found;
      }
      uint32_t next = current.next_chunk;
      UserRecord part_record;
      if (unreached_.count(next) == 0 || taken_.count(next) != 0 || !read(next, &part_record) ||
          part_record.prev_chunk != pos) {
        return found;
      }
      pos = next;
      current = part_record;
    }
  }

 private:
  int fd_;
  std::set<uint32_t> unreached_;
  std::set<uint32_t> taken_;
};

// The stored directory a kept user keeps: dir_pos when sound, else 0 with
// a word on the line.
uint32_t kept_dir_pos(uint32_t dir_pos, bool sound, std::string* line) {
  if (dir_pos == 0 || sound) return dir_pos;
  *line +=
      ", with the default directory (its stored directory at " + std::to_string(dir_pos) + " is damaged)";
  return 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void recover_unreached(const CheckReport& report, int userinfo_fd, int pathinfo_fd,
                       const std::string& users_dir, std::map<std::string, uint32_t>* taken,
                       RepairPlan* plan) {
  if (userinfo_fd < 0) return;
  struct stat st;
  uint64_t pathinfo_size = pathinfo_fd >= 0 && fstat(pathinfo_fd, &st) == 0 ? st.st_size : 0;
  UnreachedReader reader(userinfo_fd, report.unreached);
  for (uint32_t pos : report.unreached) {
    UserRecord record;
    if (!reader.read(pos, &record)) {
      plan->dropped.push_back("the record at " + std::to_string(pos) + ": it cannot be read");
      continue;
    }
    // Later records of a name are reached from their first; a record with
    // no name holds nothing to keep.
    if (record.prev_chunk != 0 || record.name_part[0] == '\0') continue;
    Found found = reader.follow(pos, record);
    std::string at = " at " + std::to_string(pos);
    if (!found.whole) {
      plan->dropped.push_back("the user" + at + " that nothing reaches: its record chain breaks after " +
                              std::to_string(found.name.size()) + " bytes of its name (" +
                              quoted_name(found.name) + "...)");
      continue;
    }
    std::string dir;
    bool sound =
        found.dir_pos == 0 || udb_stored_dir_at(pathinfo_fd, pathinfo_size, found.dir_pos, &dir).empty();
    std::string has = udb_user_directory(found.name, sound ? dir : "", users_dir);
    // A delete leaves the records as they were, off every chain once the
    // free list is damaged, but removes the directory.
    if (!is_directory(has)) {
      plan->dropped.push_back("the user " + quoted_name(found.name) + at +
                              " that nothing reaches: its directory " + printable(has) +
                              " is missing, as after a delete; not kept (add the user again if "
                              "it was not deleted)");
      continue;
    }
    auto [first, fresh] = taken->emplace(found.name, pos);
    if (!fresh) {
      plan->dropped.push_back("a second user " + quoted_name(found.name) + at +
                              " that nothing reaches (the one at " + std::to_string(first->second) +
                              " is kept)");
      continue;
    }
    std::string line =
        quoted_name(found.name) + ", found" + at + " where nothing reached it, linked to its bucket";
    uint32_t dir_pos = kept_dir_pos(found.dir_pos, sound, &line);
    plan->keep.push_back({found.name, dir_pos});
    plan->kept.push_back(line);
    plan->dirs.push_back({found.name, dir_pos != 0 ? dir : ""});
  }
}

}  // namespace

RepairPlan plan_repair(const CheckReport& report, int userinfo_fd, int pathinfo_fd,
                       const std::string& users_dir) {
  RepairPlan plan;
  std::map<std::string, uint32_t> taken;
  for (const CheckedUser& user : report.reached) {
    std::string at = " at " + std::to_string(user.position);
    if (!user.whole) {
      plan.dropped.push_back(user.name.empty() ? "the user" + at + ": its first record holds no name"
                             : user.name.size() >= NAME_LIMIT
                                 ? "the user" + at + ": its name is longer than a lookup can compare"
                                 : "the user" + at + ": its record chain breaks after " +
                                       std::to_string(user.name.size()) + " bytes of its name (" +
                                       quoted_name(user.name) + "...)");
      continue;
    }
    auto [first, fresh] = taken.emplace(user.name, user.position);
    if (!fresh) {
      plan.dropped.push_back("a second user " + quoted_name(user.name) + at + " (the one at " +
                             std::to_string(first->second) + " is kept)");
      continue;
    }
    std::string line = quoted_name(user.name);
    if (udb_hash(user.name.c_str()) != user.bucket) line += ", moved to the bucket its name hashes to";
    uint32_t dir_pos = kept_dir_pos(user.dir_pos, user.dir_sound, &line);
    plan.keep.push_back({user.name, dir_pos});
    plan.kept.push_back(line);
    plan.dirs.push_back({user.name, dir_pos != 0 ? user.directory : ""});
  }
  recover_unreached(report, userinfo_fd, pathinfo_fd, users_dir, &taken, &plan);
  return plan;
}
