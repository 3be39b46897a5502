// list and check: both work on the database files alone, read-only, and
// need no daemon.
#include <cstdio>

#include "tools/check.h"
#include "tools/commands.h"
#include "tools/printable.h"
#include "vimu/result.h"

int cmd_list(const char* userinfo_path, const char* pathinfo_path) {
  CheckReport report;
  db_check(userinfo_path, pathinfo_path, &report);
  for (const auto& name : report.users) printf("%s\n", printable(name).c_str());
  if (report.faults.empty()) return TOOL_EXIT_OK;
  fprintf(stderr, "vimumngctl: list: damaged database (%s; %zu in all, see vimumngctl check): %s\n",
          report.faults.front().c_str(), report.faults.size(), mng_result_name(MNG_ERR_FILE));
  return TOOL_EXIT_FAILED;
}

int cmd_check(const char* userinfo_path, const char* pathinfo_path) {
  CheckReport report;
  db_check(userinfo_path, pathinfo_path, &report);
  for (const auto& line : report.faults) printf("fault: %s\n", line.c_str());
  for (const auto& line : report.notes) printf("note: %s\n", line.c_str());
  if (report.faults.empty()) {
    printf("sound: %zu users, %u free records\n", report.users.size(), report.free_records);
    return TOOL_EXIT_OK;
  }
  fprintf(stderr, "vimumngctl: check: %zu fault%s: %s\n", report.faults.size(),
          report.faults.size() == 1 ? "" : "s", mng_result_name(MNG_ERR_FILE));
  return TOOL_EXIT_FAILED;
}
