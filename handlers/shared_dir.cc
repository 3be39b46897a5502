#include "handlers/shared_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/io.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

constexpr size_t SCAN_CHUNK = 65536;

using Positions = std::set<uint32_t>;

// Checks each user of bucket other than name: one without a stored
// directory by its default directory, one with by whether its directory's
// position is among stored (the positions that hold dir).
// MNG_ERR_NOUSER when none has dir.
ResultCode search_bucket(FILE* stream, int bucket, const char* name, const char* dir,
                         const Positions& stored, std::string* other) {
  std::vector<std::string> names;
  std::vector<uint32_t> dir_pos;
  if (udb_bucket_users(stream, bucket, &names, &dir_pos) != MNG_OK) return MNG_ERR_FILE;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) continue;
    bool shares = false;
    if (dir_pos[i] != 0) {
      shares = stored.count(dir_pos[i]) != 0;
    } else {
      char path[PATH_BUFFER_SIZE];
      shares = user_dir_path(names[i].c_str(), path) > 0 && strcmp(path, dir) == 0;
    }
    if (shares) {
      if (other != nullptr) *other = names[i];
      return MNG_ERR_EXISTS;
    }
  }
  return MNG_ERR_NOUSER;
}

// The positions of the path-info file whose directory is dir in any
// spelling, into *out; a missing file holds none. MNG_OK or MNG_ERR_FILE
// on a read error.
ResultCode pathinfo_positions(const char* dir, Positions* out) {
  UniqueFd fd(open_noatime(pathinfo_path, O_RDONLY));
  if (!fd) return errno == ENOENT ? MNG_OK : MNG_ERR_FILE;
  std::vector<char> chunk(SCAN_CHUNK);
  std::string entry;
  bool overlong = false;
  off_t pos = PDB_HEADER_SIZE;
  off_t entry_pos = pos;
  for (;;) {
    ssize_t got = pread_full(fd.get(), chunk.data(), chunk.size(), pos);
    if (got < 0) return MNG_ERR_FILE;
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[static_cast<size_t>(i)];
      if (c != '\0') {
        // No directory is longer than a path buffer: past that, on to the NUL.
        if (entry.size() < static_cast<size_t>(PATH_BUFFER_SIZE)) {
          entry += c;
        } else {
          overlong = true;
        }
        continue;
      }
      char canonical[PATH_BUFFER_SIZE];
      if (!overlong && user_dir_canonical("-", entry.c_str(), canonical) > 0 && strcmp(canonical, dir) == 0) {
        out->insert(static_cast<uint32_t>(entry_pos));
      }
      entry.clear();
      overlong = false;
      entry_pos = pos + i + 1;
    }
    if (got < static_cast<ssize_t>(chunk.size())) return MNG_OK;
    pos += got;
  }
}

}  // namespace

ResultCode dir_taken_by_other(FILE* stream, const char* name, const char* dir,
                              std::string* other) {
  if (stream == nullptr || name == nullptr || dir == nullptr) return MNG_ERR_PARAM;
  Positions stored;
  if (pathinfo_positions(dir, &stored) != MNG_OK) return MNG_ERR_FILE;
  if (!stored.empty()) {
    // The user's own stored directory is no other user's.
    UserRecord record{};
    ResultCode status = MNG_ERR_FILE;
    if (udb_lookup(stream, name, &record, &status, nullptr, nullptr) != 0) stored.erase(record.dir_pos);
    if (status != MNG_OK && status != MNG_ERR_NOUSER) return MNG_ERR_FILE;
  }
  // Users with a stored directory lie anywhere: when one may have dir,
  // every bucket is searched, else only those of the names whose default
  // directory it is, and none when name is the only one.
  std::set<int> buckets;
  if (!stored.empty()) {
    for (int bucket = 0; bucket < UDB_BUCKETS; ++bucket) buckets.insert(bucket);
  } else {
    std::vector<std::string> names = default_dir_names(dir);
    if (names.size() == 1 && names.front() == name) return MNG_OK;
    for (const std::string& spelling : names) buckets.insert(udb_hash(spelling.c_str()));
  }
  for (int bucket : buckets) {
    ResultCode searched = search_bucket(stream, bucket, name, dir, stored, other);
    if (searched != MNG_ERR_NOUSER) return searched;
  }
  return MNG_OK;
}

std::vector<std::string> default_dir_names(const char* dir) {
  std::vector<std::string> names;
  if (!user_dir_in_users_dir(dir)) return names;
  std::string component(dir, strlen(dir) - 1);
  component.erase(0, component.rfind('/') + 1);
  std::vector<char> spelled(component.size() + 1);
  user_dir_decode(component.c_str(), spelled.data());
  std::vector<std::string> spellings;
  user_dir_spellings(spelled.data(), &spellings);
  for (const std::string& spelling : spellings) {
    char path[PATH_BUFFER_SIZE];
    // A decoding that encodes to another name is no user's default directory.
    if (user_dir_path(spelling.c_str(), path) > 0 && strcmp(path, dir) == 0) names.push_back(spelling);
  }
  return names;
}

std::set<int> default_dir_buckets(const char* dir) {
  std::set<int> buckets;
  for (const std::string& name : default_dir_names(dir)) buckets.insert(udb_hash(name.c_str()));
  return buckets;
}
