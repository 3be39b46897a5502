// repair: a new user-info file holding every whole user that a damaged one
// still reaches.
#include <fcntl.h>

#include <cstdio>
#include <map>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/printable.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/record.h"

namespace {

constexpr size_t NAME_LIMIT = 4096;  // longest name a lookup can compare

// The format version in the file's header; 0 when it cannot be read.
uint32_t header_version(const std::string& userinfo) {
  UniqueFd fd = open_regular_read(userinfo.c_str(), false);
  unsigned char bytes[SIGNATURE_SIZE + 4];
  if (!fd || pread_full(fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return 0;
  return be32_get(bytes + SIGNATURE_SIZE);
}

}  // namespace

RepairPlan plan_repair(const CheckReport& report) {
  RepairPlan plan;
  std::map<std::string, uint32_t> taken;
  for (const CheckedUser& user : report.reached) {
    std::string at = " at " + std::to_string(user.position);
    if (!user.whole) {
      plan.dropped.push_back(
          user.name.empty()         ? "the user" + at + ": its first record holds no name"
          : user.name.size() >= NAME_LIMIT ? "the user" + at + ": its name is longer than a lookup can compare"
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
    uint32_t dir_pos = user.dir_pos;
    if (dir_pos != 0 && !user.dir_sound) {
      line += ", with the default directory (its stored directory at " + std::to_string(dir_pos) +
              " is damaged)";
      dir_pos = 0;
    }
    plan.keep.push_back({user.name, dir_pos});
    plan.kept.push_back(line);
  }
  return plan;
}

int repair_database(const DbFiles& files, bool dry_run, std::string* change) {
  change->clear();
  std::string said;
  if (dry_run) {
    if (udb_journal_pending(files.userinfo.c_str()) == JOURNAL_PENDING) {
      printf("a change a crash left in the journal would be finished first\n");
    }
  } else if (!finish_journal(files.userinfo, &said)) {
    printf("%s", said.c_str());
    tool_error("repair: the journal cannot be finished; nothing was changed");
    return TOOL_EXIT_FAILED;
  } else {
    printf("%s", said.c_str());
  }
  CheckReport report;
  db_check(files.userinfo.c_str(), files.pathinfo.c_str(), &report);
  for (const auto& line : report.unreadable) tool_error("repair: %s", line.c_str());
  if (!report.unreadable.empty()) return TOOL_EXIT_FAILED;
  if (report.faults.empty()) {
    printf("the user database is sound: nothing to repair\n");
    return TOOL_EXIT_OK;
  }
  uint32_t version = header_version(files.userinfo);
  if (!report.buckets_read || version == 0) {
    tool_error("repair: no user can be reached in %s (%s): restore it from a dump",
               files.userinfo.c_str(), report.faults.front().c_str());
    return TOOL_EXIT_FAILED;
  }
  if (version < FORMAT_VERSION) {
    tool_error("repair: %s has the older format version 0x%08X; repair rebuilds only files of "
               "format 0x%08X",
               files.userinfo.c_str(), version, FORMAT_VERSION);
    return TOOL_EXIT_FAILED;
  }
  RepairPlan plan = plan_repair(report);
  const char* keep = dry_run ? "would keep" : "kept";
  const char* drop = dry_run ? "would drop" : "dropped";
  for (const auto& line : plan.kept) printf("%s %s\n", keep, line.c_str());
  for (const auto& line : plan.dropped) printf("%s %s\n", drop, line.c_str());
  std::string counts = std::to_string(plan.kept.size()) + " user" + (plan.kept.size() == 1 ? "" : "s") +
                       " kept, " + std::to_string(plan.dropped.size()) + " dropped";
  if (dry_run) {
    printf("dry run: %zu fault%s found; %zu user%s to keep, %zu to drop; nothing was changed\n",
           report.faults.size(), report.faults.size() == 1 ? "" : "s", plan.kept.size(),
           plan.kept.size() == 1 ? "" : "s", plan.dropped.size());
    return TOOL_EXIT_OK;
  }
  std::string bytes;
  std::string backup;
  std::string why;
  if (!build_userinfo(plan.keep, files.scratch, &bytes, &why) ||
      !verify_userinfo(bytes, files.pathinfo, plan.keep, &why) ||
      !install_userinfo(files.userinfo, bytes, "before-repair", &backup, &why)) {
    tool_error("repair: %s; the user database is as it was", why.c_str());
    return TOOL_EXIT_FAILED;
  }
  *change = "repaired " + files.userinfo + ": " + counts + "; the damaged file is kept as " + backup;
  printf("repaired %s: %s; the damaged file is kept as %s\n", files.userinfo.c_str(), counts.c_str(),
         backup.c_str());
  return TOOL_EXIT_OK;
}

int cmd_repair(bool dry_run) {
  return change_offline("repair", !dry_run, [dry_run](std::string* change) {
    return repair_database(fixed_db_files(), dry_run, change);
  });
}
