// Whether a directory is another user's. Two users share a directory
// exactly when their canonical directories (userdir/dir_rule.h) are equal;
// an add never takes, and a delete never removes, a directory that another
// user of the database has.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "vimu/result.h"

// MNG_OK when no user of the database open at stream other than name has
// the canonical directory dir; MNG_ERR_EXISTS when one has (its name into
// *other when given); MNG_ERR_FILE when the database cannot be read.
ResultCode dir_taken_by_other(FILE* stream, const char* name, const char* dir,
                              std::string* other = nullptr);
// The buckets of every name whose default directory is dir: none unless
// dir is a direct entry of users_dir, else those of the spellings of its
// name (user_dir_spellings).
std::set<int> default_dir_buckets(const char* dir);
