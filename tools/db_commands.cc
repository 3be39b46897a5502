// list and check: both work on the database files alone, read-only, and
// need no daemon.
#include <cstdio>
#include <string>

#include "base/paths.h"
#include "tools/check.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/output.h"
#include "tools/printable.h"
#include "userdir/userdir.h"
#include "vimu/result.h"

namespace {

// The directory a whole user has: the stored one, or the default path.
std::string directory_of(const CheckedUser& user) {
  if (user.dir_pos != 0) return user.directory;
  std::string encoded(static_cast<size_t>(user_dir_encode(user.name.c_str(), nullptr)), '\0');
  user_dir_encode(user.name.c_str(), encoded.data());
  return std::string(USERS_DIR) + encoded + "/";
}

// Files that could not be read get no verdict: each said on its own line.
void report_unreadable(const char* command, const CheckReport& report) {
  for (const auto& line : report.unreadable) tool_error("%s: %s", command, line.c_str());
}

void lines_json(JsonWriter* out, const char* key, const std::vector<std::string>& lines) {
  out->key(key).begin_array();
  for (const auto& line : lines) out->text(line);
  out->end_array();
}

}  // namespace

int cmd_list(const char* userinfo_path, const char* pathinfo_path, bool json) {
  CheckReport report;
  db_check(userinfo_path, pathinfo_path, &report);
  if (json) {
    JsonWriter out;
    out.begin_object().key("users").begin_array();
    for (const auto& user : report.reached) {
      if (!user.whole) continue;
      out.begin_object().key("name").bytes(user.name);
      if (user.dir_sound) out.key("directory").bytes(directory_of(user));
      out.end_object();
    }
    out.end_array().end_object();
    printf("%s\n", out.str().c_str());
  } else {
    for (const auto& name : report.users) printf("%s\n", printable(name).c_str());
  }
  report_unreadable("list", report);
  if (!report.faults.empty()) {
    tool_error("list: the database is damaged (%s; %zu fault%s in all, see 'vimumngctl check') (%s)",
               report.faults.front().c_str(), report.faults.size(),
               report.faults.size() == 1 ? "" : "s", mng_result_name(MNG_ERR_FILE));
  }
  return report.faults.empty() && report.unreadable.empty() ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
}

int cmd_check(const char* userinfo_path, const char* pathinfo_path, bool json) {
  CheckReport report;
  db_check(userinfo_path, pathinfo_path, &report);
  bool sound = report.faults.empty() && report.unreadable.empty();
  if (json) {
    JsonWriter out;
    out.begin_object();
    out.key("sound").boolean(sound);
    out.key("users").number(static_cast<int64_t>(report.users.size()));
    out.key("free_records").number(report.free_records);
    lines_json(&out, "faults", report.faults);
    lines_json(&out, "notes", report.notes);
    lines_json(&out, "unreadable", report.unreadable);
    out.end_object();
    printf("%s\n", out.str().c_str());
  } else {
    for (const auto& line : report.faults) printf("fault: %s\n", line.c_str());
    for (const auto& line : report.notes) printf("note: %s\n", line.c_str());
    if (sound) printf("sound: %zu users, %u free records\n", report.users.size(), report.free_records);
  }
  report_unreadable("check", report);
  if (!report.faults.empty()) {
    tool_error("check: %zu fault%s (%s)", report.faults.size(), report.faults.size() == 1 ? "" : "s",
               mng_result_name(MNG_ERR_FILE));
  }
  return sound ? TOOL_EXIT_OK : TOOL_EXIT_FAILED;
}
