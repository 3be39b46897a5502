// list and check: both work on the database files alone, read-only, and
// need no daemon.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/paths.h"
#include "base/printable.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "userdb/check.h"
#include "userdb/record.h"
#include "userdb/user_dirs.h"
#include "vimu/result.h"

namespace {

// The directory a whole user has: the stored one, or the default path.
std::string directory_of(const CheckedUser& user) {
  // A dir_pos of 0 means that no directory is stored, so user.directory is read only when it is
  // nonzero.
  return udb_user_directory(user.name, user.dir_pos != 0 ? user.directory : "", USERS_DIR);
}

// Files that could not be read get no verdict: each said on its own line.
void report_unreadable(const char* command, const CheckReport& report) {
  // tool_error writes to standard error, so these lines never mix with the JSON document on
  // standard output.
  for (const auto& line : report.unreadable) tool_error("%s: %s", command, line.c_str());
}

// Adds one member to the object the caller has open in out. An empty list still gives its key,
// with an empty array, so the document keeps its shape.
void lines_json(JsonWriter* out, const char* key, const std::vector<std::string>& lines) {
  out->key(key).begin_array();
  for (const auto& line : lines) out->text(line);
  out->end_array();
}

void findings_json(JsonWriter* out, const char* key, const std::vector<DbFinding>& findings) {
  out->key(key).begin_array();
  for (const auto& finding : findings) out->text(finding.line);
  out->end_array();
}

// A stray directory may hold a user's files: check names it, repair
// removes it only when asked.
std::string stray_line(const std::string& dir) {
  return "directory " + printable(dir) +
         " belongs to no user (an interrupted add or delete leaves "
         "such; 'vimumngctl repair --remove-stray-dirs' removes it)";
}

}  // namespace

// Prints whatever db_check could reach, even in a damaged database, and only then tells the
// faults. A script must therefore look at the exit status before it takes the list as complete.
int cmd_list(const char* userinfo_path, const char* pathinfo_path, bool json) {
  CheckReport report;
  // The result is dropped because the report says more: faults and unreadable below decide both
  // the messages and the exit status.
  db_check(userinfo_path, pathinfo_path, &report);
  if (json) {
    JsonWriter out;
    out.begin_document().key("users").begin_array();
    for (const auto& user : report.reached) {
      if (!user.whole) continue;
      out.begin_object().stored("name", user.name);
      // A user whose directory is not sound is still listed, by name alone, so readers of the JSON
      // must take "directory" as optional.
      if (user.dir_sound) out.stored("directory", directory_of(user));
      out.end_object();
    }
    out.end_array().end_object();
    printf("%s\n", out.str().c_str());
  } else {
    for (const auto& name : report.users) printf("%s\n", printable(name).c_str());
  }
  report_unreadable("list", report);
  // Only the first fault is quoted, with the total after it: with three faults the line ends in "3
  // faults in all".
  if (!report.faults.empty()) {
    tool_error("list: the database is damaged (%s; %zu fault%s in all, see 'vimumngctl check') (%s)",
               report.faults.front().line.c_str(), report.faults.size(), report.faults.size() == 1 ? "" : "s",
               mng_result_name(MNG_ERR_FILE));
  }
  if (report.faults.empty() && report.unreadable.empty()) return TOOL_EXIT_OK;
  // A denied read takes its status from offline_status, even when faults were found as well.
  return report.denied ? offline_status("list", EACCES) : TOOL_EXIT_FAILED;
}

int cmd_check(const char* userinfo_path, const char* pathinfo_path, bool json, const char* users_dir) {
  CheckReport report;
  struct stat st;
  // The figure is the file's size in whole records, a partial one at the end not counted. When
  // lstat fails it is 0 and the check still runs, so that db_check is what reports the file.
  Progress progress("check", lstat(userinfo_path, &st) == 0 ? st.st_size / UDB_RECORD_SIZE : 0);
  progress.step("reading and checking every record");
  // The verdict and status 0 rest on this result alone; strays and notes are printed but not
  // weighed again here. Unlike list, check passes users_dir, which the search for stray
  // directories needs.
  bool sound = db_check(userinfo_path, pathinfo_path, &report, users_dir) == MNG_OK;
  // Ended before the first result is printed, so that progress and results do not interleave.
  progress.done();
  std::vector<std::string> strays;
  for (const auto& dir : report.stray_dirs) strays.push_back(stray_line(dir));
  if (json) {
    JsonWriter out;
    out.begin_document();
    out.key("sound").boolean(sound);
    out.key("users").number(static_cast<int64_t>(report.users.size()));
    out.key("free_records").number(report.free_records);
    findings_json(&out, "faults", report.faults);
    lines_json(&out, "notes", report.notes);
    lines_json(&out, "unreadable", report.unreadable);
    // The paths, exactly, and apart from them the lines the text form prints.
    out.stored_list("stray_directories", report.stray_dirs);
    lines_json(&out, "stray_lines", strays);
    out.end_object();
    printf("%s\n", out.str().c_str());
  } else {
    for (const auto& finding : report.faults) printf("fault: %s\n", finding.line.c_str());
    for (const auto& line : report.notes) printf("note: %s\n", line.c_str());
    for (const auto& line : strays) printf("stray: %s\n", line.c_str());
    // Without this line the text form gives no verdict of its own. One user and three free records
    // print as "sound: 1 user, 3 free records".
    if (sound) {
      size_t users = report.users.size();
      printf("sound: %zu user%s, %u free record%s\n", users, users == 1 ? "" : "s", report.free_records,
             report.free_records == 1 ? "" : "s");
    }
  }
  report_unreadable("check", report);
  // Printed in both forms, after the results. Files that could not be read are not counted here,
  // since report_unreadable has just named them.
  if (!report.faults.empty()) {
    tool_error("check: %zu fault%s (%s)", report.faults.size(), report.faults.size() == 1 ? "" : "s",
               mng_result_name(MNG_ERR_FILE));
  }
  if (sound) return TOOL_EXIT_OK;
  return report.denied ? offline_status("check", EACCES) : TOOL_EXIT_FAILED;
}
