// What became of a user's directory, in words, for the add, delete and
// prepare commands. The daemon's replies carry a result alone, so the tool
// looks at the database and the directory itself, by the daemon's own
// directory rule (userdir/dir_rule.h).
#pragma once

#include <string>

// The directory the database gives name (stored or default), or "" when
// the user or the database cannot be found.
std::string registered_dir(const std::string& name);
// Why an add of name that the daemon refused as existing was refused,
// when the name itself is no user: another user has its directory, or
// something other than a directory holds its name; "" when neither.
std::string add_refusal(const std::string& name);
// What add of name found in its existing directory, which it reused; ""
// when there is no such directory.
std::string add_reuse(const std::string& name);
// What a delete of name left of dir, its directory before the delete: ""
// when nothing is left; otherwise the words, and *failed set when the
// directory should have gone (false when the rule keeps it).
std::string delete_leftover(const std::string& name, const std::string& dir, bool* failed);
// Why the daemon could not prepare name in dir; "" when the tool sees no
// more than the daemon said.
std::string prepare_refusal(const std::string& name, const std::string& dir);
