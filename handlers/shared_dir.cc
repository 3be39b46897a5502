#include "handlers/shared_dir.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "userdb/lookup.h"
#include "userdir/userdir.h"

ResultCode default_dir_taken(FILE* stream, const char* name, const char* dir) {
  std::vector<std::string> aliases;
  if (!user_dir_aliases(name, &aliases)) return MNG_ERR_EXISTS;
  for (const std::string& alias : aliases) {
    char alias_dir[PATH_BUFFER_SIZE];
    ResultCode found = udb_find_user(stream, alias.c_str(), alias_dir, nullptr, nullptr, nullptr);
    if (found == MNG_ERR_NOUSER) continue;
    if (found != MNG_OK) return MNG_ERR_FILE;
    if (strcmp(alias_dir, dir) == 0) return MNG_ERR_EXISTS;
  }
  return MNG_OK;
}
