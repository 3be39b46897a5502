// repair: a new user-info file holding every whole user that a damaged one
// still holds, and the directories that belong to no user.
#include <cstdio>

#include "base/safe_fs.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "userdb/check.h"
#include "userdb/rebuild.h"
#include "userdb/salvage.h"
#include "userdb/user_dirs.h"
#include "userdir/userdir.h"
#include "vimu/protocol.h"

namespace {

// Lists the directories that belong to no user and, when asked, removes
// them; false when one could not be removed.
bool handle_strays(const std::vector<std::string>& strays, bool remove, bool dry_run) {
  bool ok = true;
  for (const std::string& dir : strays) {
    if (!remove) {
      printf(
          "stray directory %s belongs to no user: kept (it may hold a user's files; "
          "--remove-stray-dirs removes it)\n",
          printable(dir).c_str());
    } else if (dry_run) {
      printf("would remove stray directory %s, which belongs to no user\n", printable(dir).c_str());
    } else if (user_dir_remove("", dir.c_str()) == MNG_OK) {
      printf("removed stray directory %s, which belonged to no user\n", printable(dir).c_str());
    } else {
      tool_error("repair: cannot remove the stray directory %s whole", printable(dir).c_str());
      ok = false;
    }
  }
  return ok;
}

// Repair rebuilds the file, not the directories: users that share one are
// named for the administrator to settle. True when there are none.
bool report_directory_faults(const CheckReport& report) {
  bool none = true;
  for (const DbFinding& fault : report.faults) {
    if (!fault.directories) continue;
    tool_error("repair: %s: delete the user or restore it with a directory of its own", fault.line.c_str());
    none = false;
  }
  return none;
}

bool only_directory_faults(const CheckReport& report) {
  for (const DbFinding& fault : report.faults) {
    if (!fault.directories) return false;
  }
  return true;
}

}  // namespace

int repair_database(const DbFiles& files, bool dry_run, std::string* change, bool remove_strays) {
  change->clear();
  std::string said;
  if (dry_run) {
    if (journal_pending(files.userinfo)) {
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
  db_check(files.userinfo.c_str(), files.pathinfo.c_str(), &report, files.users);
  for (const auto& line : report.unreadable) tool_error("repair: %s", line.c_str());
  if (!report.unreadable.empty()) return TOOL_EXIT_FAILED;
  if (only_directory_faults(report)) {
    printf(report.faults.empty() ? "the user database is sound: nothing to repair\n"
                                 : "the user-info file is sound: nothing to rebuild\n");
    bool strays_ok = handle_strays(report.stray_dirs, remove_strays, dry_run);
    return report_directory_faults(report) && strays_ok ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
  }
  if (!report.buckets_read) {
    tool_error("repair: no user can be reached in %s (%s): restore it from a dump", files.userinfo.c_str(),
               report.faults.front().line.c_str());
    return TOOL_EXIT_FAILED;
  }
  if (report.version < FORMAT_VERSION) {
    tool_error(
        "repair: %s has the older format version 0x%08X; repair rebuilds only files of "
        "format 0x%08X",
        files.userinfo.c_str(), report.version, FORMAT_VERSION);
    return TOOL_EXIT_FAILED;
  }
  UniqueFd userinfo = open_regular_read(files.userinfo.c_str(), false);
  UniqueFd pathinfo = open_regular_read(files.pathinfo.c_str(), false);
  RepairPlan plan = plan_repair(report, userinfo.get(), pathinfo.get(), files.users);
  const char* keep = dry_run ? "would keep" : "kept";
  const char* drop = dry_run ? "would drop" : "dropped";
  for (const auto& line : plan.kept) printf("%s %s\n", keep, line.c_str());
  for (const auto& line : plan.dropped) printf("%s %s\n", drop, line.c_str());
  std::string counts = std::to_string(plan.kept.size()) + " user" + (plan.kept.size() == 1 ? "" : "s") +
                       " kept, " + std::to_string(plan.dropped.size()) + " dropped";
  std::vector<std::string> strays = udb_stray_dirs(files.users, plan.dirs);
  if (dry_run) {
    printf("dry run: %zu fault%s found; %zu user%s to keep, %zu to drop; nothing was changed\n",
           report.faults.size(), report.faults.size() == 1 ? "" : "s", plan.kept.size(),
           plan.kept.size() == 1 ? "" : "s", plan.dropped.size());
    handle_strays(strays, remove_strays, true);
    return TOOL_EXIT_OK;
  }
  std::string bytes;
  std::string backup;
  std::string why;
  if (!build_userinfo(plan.keep, &bytes, &why) ||
      !verify_userinfo(bytes, files.pathinfo, plan.keep, &why) ||
      !install_userinfo(files.userinfo, bytes, backup_tag("before-repair"), &backup, &why)) {
    tool_error("repair: %s; the user database is as it was", why.c_str());
    return TOOL_EXIT_FAILED;
  }
  *change = "repaired " + files.userinfo + ": " + counts + "; the damaged file is kept as " + backup;
  printf("repaired %s: %s; the damaged file is kept as %s\n", files.userinfo.c_str(), counts.c_str(),
         backup.c_str());
  bool strays_ok = handle_strays(strays, remove_strays, false);
  strays_ok = report_directory_faults(report) && strays_ok;
  if (!plan.dropped.empty()) {
    tool_error(
        "repair: %zu user%s or record chain%s could not be kept (named above); the damaged "
        "file keeps them",
        plan.dropped.size(), plan.dropped.size() == 1 ? "" : "s", plan.dropped.size() == 1 ? "" : "s");
  }
  return plan.dropped.empty() && strays_ok ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
}

int cmd_repair(bool dry_run, bool remove_strays) {
  return change_offline("repair", !dry_run, [dry_run, remove_strays](std::string* change) {
    return repair_database(fixed_db_files(), dry_run, change, remove_strays);
  });
}
