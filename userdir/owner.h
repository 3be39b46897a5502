// Who owns what is made for a user: the system account of the user's name,
// or, for a user without one, the default owner ("nobody", found at
// start-up).
#pragma once

#include <sys/types.h>

struct Owner {
  uid_t uid;
  gid_t gid;
};

extern Owner default_owner;  // "nobody", or -1/-1 until start-up finds it

// The account named name, else default_owner; looked up afresh each call.
Owner user_owner(const char* name);
