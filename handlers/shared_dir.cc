#include "handlers/shared_dir.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdir/userdir.h"

ResultCode default_dir_taken(FILE* stream, const char* name, const char* dir) {
  std::vector<std::string> samples;
  user_dir_alias_samples(name, &samples);
  if (samples.empty()) return MNG_OK;  // no escape: no other name shares it
  // A bucket hashes a name's first two and last two bytes, so the samples
  // name every bucket that any name sharing the directory can lie in.
  std::set<int> buckets;
  for (const std::string& sample : samples) buckets.insert(udb_hash(sample.c_str()));
  std::vector<std::string> names;
  for (int bucket : buckets) {
    if (udb_bucket_users(stream, bucket, &names) != MNG_OK) return MNG_ERR_FILE;
    for (const std::string& other : names) {
      if (other == name) continue;
      char other_dir[PATH_BUFFER_SIZE];
      if (user_dir_path(other.c_str(), other_dir) == 0 || strcmp(other_dir, dir) != 0) continue;
      // Its default directory is dir; a directory of its own elsewhere frees it.
      ResultCode found = udb_find_user(stream, other.c_str(), other_dir, nullptr, nullptr, nullptr);
      if (found != MNG_OK) return MNG_ERR_FILE;
      if (strcmp(other_dir, dir) == 0) return MNG_ERR_EXISTS;
    }
  }
  return MNG_OK;
}
