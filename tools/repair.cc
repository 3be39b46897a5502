// repair: a new user-info file holding the users of a damaged one whose
// records agree, everything else in a lost-and-found dump beside it, and
// the directories that belong to no user.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/io.h"
#include "base/printable.h"
#include "base/safe_fs.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/dump.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "userdb/check.h"
#include "userdb/journal.h"
#include "userdb/export.h"
#include "userdb/rebuild.h"
#include "userdb/record.h"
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
    // A directory that is kept is no failure: ok stays true, and the exit status does not suffer
    // for it.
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
      // The loop goes on, so one directory that cannot be removed does not hold up the rest.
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

// True for an empty list as well, so a database without faults takes the same early way out of
// repair_database as one with directory faults alone.
bool only_directory_faults(const CheckReport& report) {
  for (const DbFinding& fault : report.faults) {
    if (!fault.directories) return false;
  }
  return true;
}

}  // namespace

namespace {

// How a lost-and-found entry is named in repair's words.
std::string entry_words(const LostEntry& entry) {
  std::string records;
  for (uint32_t pos : entry.records) records += (records.empty() ? "" : " ") + std::to_string(pos);
  // The order of the tests matters: an entry without records is a link even if it has a name, and
  // one without a name is known by its positions alone. A restorable entry with records 12 and 40
  // reads "the user NAME in the records 12 40"; with 12 alone it reads "the user NAME at 12".
  if (entry.records.empty()) return "a link";
  if (entry.name.empty()) return "the record at " + records;
  return std::string(entry.restorable ? "the user " : "the part of a name ") + quoted_name(entry.name) +
         (entry.records.size() == 1 ? " at " : " in the records ") + records;
}

// The lost-and-found dump: restore's format, a comment line per entry
// saying what it holds and why it was not kept, and the user's line when
// its name is whole.
std::string lost_and_found_text(const RepairPlan& plan, const std::string& userinfo) {
  std::string text = DUMP_HEADER + std::to_string(DUMP_FORMAT) + "\n";
  text += "# lost and found by vimumngctl repair " + local_time_text(time(nullptr), "%Y-%m-%d %H:%M:%S %z") +
          " in " + userinfo + ": what the damaged file held and repair did not keep\n";
  // Counts the user lines written, not the entries: with three entries of which one is restorable,
  // the end line is made for 1.
  size_t users = 0;
  for (const LostEntry& entry : plan.lost) {
    // Must stay a single line: a line break inside it would end the comment and leave the rest to
    // be read as data.
    text += "# " + printable(entry_words(entry)) + ": " + printable(entry.why) + "\n";
    if (!entry.restorable) continue;
    text += dump_line({entry.name, entry.directory, 0});
    ++users;
  }
  return text + dump_end_line(users);
}

constexpr int LOST_NAME_TRIES = 100;

// Writes text to a new file at *path, or at *path with "-2" and on when
// that name is taken (*path then names it), synced with its directory.
bool write_new_file(std::string* path, const std::string& text, std::string* why) {
  size_t slash = path->rfind('/');
  std::string dir = path->substr(0, slash + 1);
  // Suffixes are added to this first name, so a third try gives "-3" and not "-2-3".
  const std::string base = *path;
  UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool existed = true;
  // k is the suffix of the next try, not of this one: the plain name goes first, then "-2" to
  // "-100", which makes LOST_NAME_TRIES tries in all.
  for (int k = 2; dirfd && existed && k <= LOST_NAME_TRIES + 1; ++k) {
    ReplacementFile file;
    existed = false;
    // Each try writes the whole text to a fresh file, readable by its owner alone because it names
    // users.
    if (!file.open(dirfd.get(), path->substr(slash + 1).c_str(), 0600) ||
        !write_all(file.fd(), text.data(), text.size())) {
      break;
    }
    // Only a taken name sets existed and so brings another try; after any other failure it stays
    // false and the loop ends.
    if (file.commit_new(&existed)) return true;
    *path = base + "-" + std::to_string(k);
  }
  *why = "cannot write the lost-and-found dump " + base + " (" +
         (existed ? "its names are taken" : strerror(errno)) + ")";
  return false;
}

std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Works in stages: settle the journal, check, plan, build in memory, verify, then install. *change
// stays empty unless the new file was put in place, so a dry run, a failure or a sound file
// reports no change through it.
int repair_database(const DbFiles& files, bool dry_run, std::string* change, bool remove_strays) {
  change->clear();
  std::string said;
  std::string unfit;
  // Asked before finish_journal, which must be reached only with a journal that belongs to this
  // file.
  if (!udb_journal_fits(files.userinfo.c_str(), &unfit)) {
    // Another copy's change: never written into this file, kept with the
    // backup of the damaged one for the administrator.
    tool_warning("the journal %s%s holds a change that was not made on this file (%s): it is %s",
                 files.userinfo.c_str(), JOURNAL_SUFFIX, unfit.c_str(),
                 dry_run ? "left alone" : "kept with the backup of the damaged file");
  } else if (dry_run) {
    if (journal_pending(files.userinfo)) {
      printf("a change a crash left in the journal would be finished first\n");
    }
  } else if (!finish_journal(files.userinfo, &said)) {
    printf("%s", said.c_str());
    tool_error("repair: the journal cannot be finished; nothing was changed");
    // Going on would mean judging the records while a change to them is still open.
    return TOOL_EXIT_FAILED;
  } else {
    printf("%s", said.c_str());
  }
  struct stat st;
  // The number of users is not known before the check, so the file's size in records stands in for
  // it. When lstat fails it is 0, below PROGRESS_MIN_USERS, and no progress is shown.
  Progress progress("repair", lstat(files.userinfo.c_str(), &st) == 0 ? st.st_size / UDB_RECORD_SIZE : 0);
  progress.step("checking the user database");
  CheckReport report;
  db_check(files.userinfo.c_str(), files.pathinfo.c_str(), &report, files.users);
  progress.done();
  for (const auto& line : report.unreadable) tool_error("repair: %s", line.c_str());
  // What could not be read cannot be judged, so repair stops here instead of taking users for
  // lost.
  if (!report.unreadable.empty()) return report.denied ? offline_status("repair", EACCES) : TOOL_EXIT_FAILED;
  if (only_directory_faults(report)) {
    printf(report.faults.empty() ? "the user database is sound: nothing to repair\n"
                                 : "the user-info file is sound: nothing to rebuild\n");
    bool strays_ok = handle_strays(report.stray_dirs, remove_strays, dry_run);
    // The strays were handled on their own line and the report stands left of &&, so both run
    // whatever the other returns.
    return report_directory_faults(report) && strays_ok ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
  }
  if (!report.buckets_read) {
    // front() is valid here: only_directory_faults returned false, so there is at least one fault.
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
  std::string damaged;
  // The bound is 4 GiB (4294967296 bytes). The plan is made from this one copy in memory.
  if (!read_whole_file(files.userinfo, off_t{1} << 32, false, &damaged)) {
    tool_error("repair: cannot read %s (%s)", files.userinfo.c_str(), strerror(errno));
    return TOOL_EXIT_FAILED;
  }
  UniqueFd pathinfo = open_regular_read(files.pathinfo.c_str(), false);
  Progress planning("repair", damaged.size() / UDB_RECORD_SIZE);
  planning.step("judging every record");
  RepairPlan plan = plan_repair(damaged, pathinfo.get(), files.users);
  planning.done();
  const char* keep = dry_run ? "would keep" : "kept";
  const char* lose = dry_run ? "would put in lost-and-found" : "put in lost-and-found";
  for (const auto& user : plan.kept) printf("%s %s\n", keep, user.line.c_str());
  for (const auto& entry : plan.lost) printf("%s %s: %s\n", lose, entry_words(entry).c_str(), entry.why.c_str());
  // Counted by record, not by entry: a lost link adds an entry but no record, so the two totals in
  // the summary can differ.
  size_t kept_records = 0;
  size_t lost_records = 0;
  for (const auto& user : plan.kept) kept_records += user.records.size();
  for (const auto& entry : plan.lost) lost_records += entry.records.size();
  // Every record of the damaged file ends in one of three places.
  std::string records = counted(plan.records, "record", "records") + ": " + std::to_string(kept_records) +
                        " in kept users, " + std::to_string(lost_records) + " in lost-and-found, " +
                        std::to_string(plan.free.size()) + " on the free list";
  // Worked out again from the directories of the plan, since report.stray_dirs came from the check
  // of the damaged file.
  std::vector<std::string> strays = udb_stray_dirs(files.users, plan.dirs());
  if (dry_run) {
    printf("dry run: %s found; %s to keep, %s for lost-and-found; %s; nothing was changed\n",
           counted(report.faults.size(), "fault", "faults").c_str(),
           counted(plan.kept.size(), "user", "users").c_str(),
           counted(plan.lost.size(), "entry", "entries").c_str(), records.c_str());
    // The result can be dropped: with dry_run set nothing is removed, so handle_strays returns
    // true.
    handle_strays(strays, remove_strays, true);
    // A dry run succeeds even when entries would be lost; the real run would then return
    // TOOL_EXIT_FAILED.
    return TOOL_EXIT_OK;
  }
  std::string bytes;
  std::string backup;
  std::string why;
  const std::string tag = backup_tag("before-repair");
  std::string lost_path = files.userinfo + "." + backup_tag("lost-and-found");
  // The same list goes to the build and to the verification, so the new bytes are held against
  // what the plan meant to keep.
  const std::vector<NewUser> users = plan.keep();
  // The whole check, the users' directories included, before anything is
  // put in place; the lost-and-found dump is on disk before the file that
  // leaves its entries out.
  fflush(stdout);
  Progress building("repair", users.size());
  building.step("building the new file");
  // From here each step runs only if the ones before it succeeded, and the first to fail leaves
  // its reason in why.
  bool built = build_userinfo(users, &bytes, &why);
  building.step("checking the new file");
  built = built && verify_userinfo(bytes, files.pathinfo, users, &why, files.users);
  building.step("writing the lost-and-found dump and the new file");
  // No dump is made when nothing was lost. write_new_file may change lost_path to a suffixed name,
  // so the messages below must use it only after this call.
  built = built && (plan.lost.empty() || write_new_file(&lost_path, lost_and_found_text(plan, files.userinfo), &why));
  // Comes last because it is the step that replaces the file in use; until then a failure leaves
  // that file alone.
  built = built && install_userinfo(files.userinfo, bytes, tag, &backup, &why);
  building.done();
  if (!built) {
    tool_error("repair: %s; the user database is as it was", why.c_str());
    return TOOL_EXIT_FAILED;
  }
  std::string where = plan.lost.empty() ? "nothing to lost-and-found"
                                        : counted(plan.lost.size(), "entry", "entries") + " to " + lost_path;
  std::string counts = counted(plan.kept.size(), "user", "users") + " kept, " + where;
  *change = "repaired " + files.userinfo + ": " + counts + "; the damaged file is kept as " + backup;
  printf("repaired %s: %s (%s); the damaged file is kept as %s\n", files.userinfo.c_str(), counts.c_str(),
         records.c_str(), backup.c_str());
  // Removal waits for the new file: had the install failed, the old file would still be in use and
  // might name these directories.
  bool strays_ok = handle_strays(strays, remove_strays, false);
  if (!plan.lost.empty()) {
    tool_error(
        "repair: %s could not be kept (named above); they are in %s, in the format restore reads, with "
        "why each was not kept",
        counted(plan.lost.size(), "entry", "entries").c_str(), lost_path.c_str());
  }
  // Failure here does not mean that the file was not rebuilt. With 500 users kept and 1 entry
  // lost, the new file is in place and the status is still TOOL_EXIT_FAILED, so a script notices
  // that something is left to settle.
  return plan.lost.empty() && strays_ok ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
}

// Ties repair_database to the fixed paths; the function itself works on whatever files it is
// given. The text it puts in *change goes back to change_offline through the callback's pointer.
int cmd_repair(bool dry_run, bool remove_strays) {
  return change_offline("repair", !dry_run, [dry_run, remove_strays](std::string* change) {
    return repair_database(fixed_db_files(), dry_run, change, remove_strays);
  });
}
