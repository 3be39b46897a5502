// Whether a user's default directory is also another user's. The directory
// name encoding spells some names alike ("." and "%2e", "a/b" and
// "a%2fb"), and stored directories rely on it, so it stays; instead, an add
// never takes, and a delete never removes, a directory that another user
// in the database still has.
#pragma once

#include <cstdio>

#include "vimu/result.h"

// MNG_OK when no other user of the database open at stream has dir, the
// default directory of name, as its own; MNG_ERR_EXISTS when one has;
// MNG_ERR_FILE when a chain that could hold one is damaged.
ResultCode default_dir_taken(FILE* stream, const char* name, const char* dir);
