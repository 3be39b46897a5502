/*
 * Puts the state of a user's directory into sentences for add, delete and prepare, whose replies
 * from the daemon carry little more than a result code. The sentences come from two sources: the
 * verdict of udb_judge_user_dir on who may have the directory, and a look at what is on the disk
 * now. Timing matters: cmd_delete calls registered_dir and cmd_add calls add_reuse before the
 * request that changes the answer, while the refusals and delete_leftover explain an outcome
 * afterwards. An empty string means there is nothing to say, and after a refusal the caller falls
 * back to general words.
 */
#include "tools/dir_words.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/user_dirs.h"
#include "tools/output.h"
#include "base/printable.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

constexpr size_t NAMES_SHOWN = 8;  // entries a message names before "and N more"

// The database for reading, with the path globals set; null when it
// cannot be read.
UniqueFile open_database() {
  // This has to come before fopen, because USERINFO_FILE is one of the path globals it sets.
  if (udb_check() != MNG_OK) return nullptr;
  return UniqueFile(fopen(USERINFO_FILE, "rbe"));
}

// The daemon's own judgment of name's canonical directory dir, against
// the database when it can be read.
DirVerdict judge(const std::string& name, const std::string& dir, JudgedDir* judged) {
  UniqueFile stream = open_database();
  return udb_judge_user_dir(stream.get(), name.c_str(), dir.c_str(), judged);
}

// Empty when no canonical path can be made. Callers then take the verdict as REFUSED without
// asking judge, so judged.reason stays empty and they supply their own words.
std::string canonical_of(const std::string& name, const std::string& dir) {
  char canonical[PATH_BUFFER_SIZE];
  return user_dir_canonical(name.c_str(), dir.c_str(), canonical) > 0 ? canonical : "";
}

// "N entries (a, b, ...)" of the directory at dir; false when it is not
// there (or no directory).
bool describe_entries(const std::string& dir, std::string* words) {
  // opendir follows a symbolic link, so a link to a directory counts as a directory here, whereas
  // exists looks at the link itself.
  UniqueDir listing(opendir(dir.c_str()));
  if (!listing) return false;
  if (words == nullptr) return true;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing.get())) {
    if (!is_dot_entry(entry->d_name)) names.push_back(entry->d_name);
  }
  if (names.empty()) {
    *words = "no entries";
    return true;
  }
  // readdir gives no fixed order; sorting makes the same contents always read the same.
  std::sort(names.begin(), names.end());
  std::string list;
  for (size_t i = 0; i < names.size() && i < NAMES_SHOWN; ++i) {
    list += (i > 0 ? ", " : "") + quoted_name(names[i]);
  }
  // Ten entries give "10 entries (", the first eight names in sorted order, and " and 2 more".
  if (names.size() > NAMES_SHOWN) list += " and " + std::to_string(names.size() - NAMES_SHOWN) + " more";
  *words = std::to_string(names.size()) + (names.size() == 1 ? " entry (" : " entries (") + list + ")";
  return true;
}

// True when something has path's name (a "/" at its end is not asked for).
bool exists(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // With a "/" at the end, lstat would fail on a regular file and follow a symbolic link, hence
  // the loop above, which leaves the root "/" alone. A dangling link counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// An unreadable database and an unknown user both give "", so callers cannot tell the two apart.
std::string registered_dir(const std::string& name) {
  UniqueFile stream = open_database();
  char dir[PATH_BUFFER_SIZE];
  if (!stream || udb_find_user(stream.get(), name.c_str(), dir, nullptr, nullptr, nullptr) != MNG_OK) {
    return "";
  }
  return dir;
}

std::string add_refusal(const std::string& name) {
  char dir[PATH_BUFFER_SIZE];
  // The stream opened here is closed at once, as judge opens its own; the test only makes sure
  // that there is a database to judge against.
  if (open_database() == nullptr || user_dir_path(name.c_str(), dir) == 0) return "";
  JudgedDir judged;
  if (judge(name, dir, &judged) == DirVerdict::SHARED) {
    return "user " + quoted_name(judged.other) + " has its directory " + printable(dir) +
           " (names that differ only in \"/\" against \"%2f\", or \".\" against \"%2e\", share one, "
           "and so do directories reached through links)";
  }
  // Both tests are needed: opendir also fails on a missing path, which is no obstacle to an add.
  if (exists(dir) && !describe_entries(dir, nullptr)) return printable(dir) + " exists already and is no directory";
  return "";
}

// The words are in the past tense because cmd_add prints them only once the add has succeeded.
std::string add_reuse(const std::string& name) {
  char dir[PATH_BUFFER_SIZE];
  if (open_database() == nullptr || user_dir_path(name.c_str(), dir) == 0) return "";
  std::string entries;
  if (!describe_entries(dir, &entries)) return "";
  return "reused the existing directory " + printable(dir) + ", which held " + entries +
         "; the originals replaced files of their names, the rest stays";
}

// *failed separates a directory left for a known reason, which cmd_delete only warns about, from
// one that should have gone, which makes it exit with TOOL_EXIT_FAILED.
std::string delete_leftover(const std::string& name, const std::string& dir, bool* failed) {
  *failed = false;
  // The usual end of a delete: the directory is gone, or none was known beforehand.
  if (dir.empty() || !exists(dir)) return "";
  std::string canonical = canonical_of(name, dir);
  JudgedDir judged;
  DirVerdict verdict = canonical.empty() ? DirVerdict::REFUSED : judge(name, canonical, &judged);
  if (verdict == DirVerdict::REFUSED) {
    return "its directory " + printable(dir) + " is left in place: " +
           (judged.reason.empty() ? "it is no directory a user may have" : judged.reason);
  }
  if (verdict == DirVerdict::SHARED) {
    return "its directory " + printable(dir) + " is kept: user " + quoted_name(judged.other) +
           " has it, holds it or lies inside it";
  }
  std::string entries;
  if (!describe_entries(dir, &entries)) return printable(dir) + " is left and is no directory";
  if (verdict == DirVerdict::OWN && !judged.in_users_dir) {
    return "its directory " + printable(dir) + " lies outside the users' directory: only what the service "
           "put there was removed, and " + entries + " stay there";
  }
  *failed = true;
  // Reached when no verdict above explains why the directory is still there.
  return "its directory " + printable(dir) + " could not be removed whole: " + entries +
         " left there (the daemon may be unable to reach it)";
}

std::string prepare_refusal(const std::string& name, const std::string& dir) {
  if (dir.empty()) return "";
  std::string canonical = canonical_of(name, dir);
  JudgedDir judged;
  DirVerdict verdict = canonical.empty() ? DirVerdict::REFUSED : judge(name, canonical, &judged);
  char default_dir[PATH_BUFFER_SIZE];
  // Compared as plain strings, so a stored path that leads to the default directory through a link
  // still counts as stored.
  bool is_default = user_dir_path(name.c_str(), default_dir) > 0 && dir == default_dir;
  if (verdict == DirVerdict::SHARED) {
    return "its directory " + printable(dir) + " is user " + quoted_name(judged.other) +
           "'s too, and is written for neither";
  }
  // Tested before REFUSED, so that a missing stored directory is reported as missing even when it
  // was refused too. A missing default directory passes on to the tests below.
  if (!is_default && !exists(dir)) {
    return "its stored directory " + printable(dir) +
           " does not exist, or the daemon cannot reach it; a stored directory is never made afresh";
  }
  if (verdict == DirVerdict::REFUSED) {
    return "its directory " + printable(dir) + " is no directory a user may have: " +
           (judged.reason.empty() ? "it is not an absolute path" : judged.reason);
  }
  if (!is_default) {
    return "its stored directory " + printable(dir) +
           " exists, but the daemon cannot reach or fill it (is it hidden from the service?)";
  }
  // A default directory that is neither shared nor refused gets no explanation here, and
  // cmd_prepare uses the words of fail.
  return "";
}
