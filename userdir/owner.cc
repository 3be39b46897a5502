#include "userdir/owner.h"

#include <pwd.h>

Owner default_owner = {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};

Owner user_owner(const char* name) {
  // Looked up afresh each time: accounts may come and go while the daemon runs.
  const passwd* account = name != nullptr && *name != '\0' ? getpwnam(name) : nullptr;
  if (account == nullptr) return default_owner;
  return Owner{account->pw_uid, account->pw_gid};
}
