// Whether a directory is another user's. Two users share a directory
// exactly when their canonical directories (userdir/dir_rule.h) are equal;
// an add never takes, and a delete never removes, a directory that another
// user of the database has.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "vimu/result.h"

// MNG_OK when no user of the database open at stream other than name has
// the canonical directory dir; MNG_ERR_EXISTS when one has (its name into
// *other when given); MNG_ERR_FILE when the database cannot be read.
ResultCode dir_taken_by_other(FILE* stream, const char* name, const char* dir,
                              std::string* other = nullptr);
// The spellings (user_dir_spellings) of the names whose default directory
// is dir, one for each first two and last two bytes such a name can have;
// none unless dir is a direct entry of users_dir.
std::vector<std::string> default_dir_names(const char* dir);
// The buckets of those names: every bucket a user whose default
// directory is dir can lie in.
std::set<int> default_dir_buckets(const char* dir);
