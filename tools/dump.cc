/*
 * Turns a list of users into the text of a dump and reads such text back strictly. Writing goes
 * through dump_text, which joins the header, one dump_line a user and dump_end_line; parse_dump
 * takes the same pieces apart and refuses text that strays from them. Both sides share
 * DUMP_HEADER, DUMP_FORMAT and END_LINE, and a change to what one side writes must be matched in
 * what the other accepts. unescape undoes the escapes that printable puts into names and
 * directories. On a refusal users still holds what was read before the bad line, so callers must
 * go by the result.
 */
#include "tools/dump.h"

#include <cstring>
#include <set>

#include "base/printable.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 4096;  // longest name a lookup can compare
constexpr size_t DIR_MAX_BYTES = 4095;   // longest directory a lookup reads
constexpr char END_LINE[] = "# end: ";

bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      *out += '\\';
      ++i;
      continue;
    }
    auto hex = [&](size_t k, int* v) {
      if (k >= text.size()) return false;
      char h = text[k];
      *v = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
      return *v >= 0;
    };
    int high = 0, low = 0;
    if (i + 1 >= text.size() || text[i + 1] != 'x' || !hex(i + 2, &high) || !hex(i + 3, &low)) {
      return false;
    }
    *out += static_cast<char>(high * 16 + low);
    // With the loop's own ++i this passes the four characters of \xHH.
    i += 3;
  }
  return true;
}

}  // namespace

std::string dump_text(const std::vector<DumpUser>& users, const std::string& comment) {
  std::string text = DUMP_HEADER + std::to_string(DUMP_FORMAT) + "\n";
  text += "# " + comment + "\n";
  text += "# one user a line: its name, and a tab and its directory where one is stored;\n";
  text += "# bytes below 0x20, 0x7F and \"\\\" are written \\xHH and \\\\\n";
  for (const DumpUser& user : users) text += dump_line(user);
  return text + dump_end_line(users.size());
}

std::string dump_line(const DumpUser& user) {
  // A name that starts like a comment line has that byte escaped.
  std::string line = user.name[0] == '#' ? "\\x23" + printable(user.name.substr(1)) : printable(user.name);
  if (!user.directory.empty()) line += "\t" + printable(user.directory);
  return line + "\n";
}

std::string dump_end_line(size_t users) {
  return END_LINE + std::to_string(users) + (users == 1 ? " user\n" : " users\n");
}

bool parse_dump(const std::string& text, std::vector<DumpUser>* users, std::string* why) {
  users->clear();
  std::string header = DUMP_HEADER + std::to_string(DUMP_FORMAT);
  std::set<std::string> seen;
  bool ended = false;
  size_t line_number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    ++line_number;
    std::string where = "line " + std::to_string(line_number);
    if (end == std::string::npos) {
      *why = where + ": the last line has no line feed (the dump is cut short)";
      return false;
    }
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (ended) {
      *why = where + ": text after the end line";
      return false;
    }
    if (line_number == 1) {
      if (line.compare(0, strlen(DUMP_HEADER), DUMP_HEADER) != 0) {
        *why = "this is not a dump of vimumngctl (its first line must be \"" + header + "\")";
        return false;
      }
      if (line != header) {
        *why = "the dump is of format " + line.substr(strlen(DUMP_HEADER)) + "; this vimumngctl reads format " +
               std::to_string(DUMP_FORMAT);
        return false;
      }
      continue;
    }
    // The end line also starts with "#", so this test must come before the one that skips
    // comments; otherwise the count would never be compared.
    if (line.compare(0, strlen(END_LINE), END_LINE) == 0) {
      std::string count = std::to_string(users->size());
      if (line != END_LINE + count + (users->size() == 1 ? " user" : " users")) {
        *why = where + ": the end line does not count the " + count + " users before it";
        return false;
      }
      ended = true;
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    // The split comes before unescape, so a tab written as \x09 stays part of the name. Without a
    // tab, npos makes substr take the whole line.
    size_t tab = line.find('\t');
    DumpUser user;
    user.line = line_number;
    if (!unescape(line.substr(0, tab), &user.name) ||
        (tab != std::string::npos && !unescape(line.substr(tab + 1), &user.directory))) {
      *why = where + ": a \"\\\" that is not \\\\ or \\xHH";
      return false;
    }
    // Lengths are checked after unescape, so \x41 counts as one byte. An empty line arrives here
    // as an empty name and is refused.
    if (user.name.empty() || user.name.size() > NAME_MAX_BYTES ||
        user.name.find('\0') != std::string::npos) {
      *why = where + ": a user name must be 1 to " + std::to_string(NAME_MAX_BYTES) + " bytes without NUL";
      return false;
    }
    if (tab != std::string::npos &&
        (user.directory.empty() || user.directory[0] != '/' || user.directory.size() > DIR_MAX_BYTES ||
         user.directory.find('\0') != std::string::npos)) {
      *why = where + ": a directory must be absolute, at most " + std::to_string(DIR_MAX_BYTES) +
             " bytes, without NUL";
      return false;
    }
    // Names are compared unescaped, so the lines a and \x61 name the same user.
    if (!seen.insert(user.name).second) {
      *why = where + ": user " + quoted_text(user.name) + " is named a second time";
      return false;
    }
    users->push_back(std::move(user));
  }
  if (line_number == 0) {
    *why = "the dump is empty";
    return false;
  }
  // A cut exactly between two lines leaves each line whole, so only the absent end line shows it.
  if (!ended) {
    *why = "the dump has no end line (it is cut short)";
    return false;
  }
  return true;
}
