#include "tools/dump.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "tools/printable.h"
#include "userdb/journal.h"

namespace {

// Larger than any file of 32-bit positions the daemon can use whole.
constexpr off_t SNAPSHOT_MAX = off_t{1} << 32;
constexpr int SNAPSHOT_TRIES = 200;
constexpr long SNAPSHOT_PAUSE_NS = 10 * 1000000L;
constexpr size_t NAME_MAX_BYTES = 4096;  // longest name a lookup can compare
constexpr size_t DIR_MAX_BYTES = 4095;   // longest directory a lookup reads
constexpr char END_LINE[] = "# end: ";

// What tells that a change was under way or happened: the journal's state
// and its inode's identity and change time.
struct JournalMark {
  JournalState state = JOURNAL_NONE;
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};

  bool operator==(const JournalMark& o) const {
    return state == o.state && exists == o.exists && inode == o.inode && size == o.size &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

JournalMark journal_mark(const std::string& userinfo_path) {
  JournalMark mark;
  mark.state = udb_journal_pending(userinfo_path.c_str());
  struct stat st;
  if (lstat((userinfo_path + JOURNAL_SUFFIX).c_str(), &st) == 0) {
    mark.exists = true;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    mark.changed = st.st_ctim;
  }
  return mark;
}

void pause_briefly() {
  timespec pause{0, SNAPSHOT_PAUSE_NS};
  nanosleep(&pause, nullptr);
}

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
    i += 3;
  }
  return true;
}

}  // namespace

bool read_whole_file(const std::string& path, off_t limit, bool follow_link, std::string* bytes) {
  UniqueFd fd = open_regular_read(path.c_str(), follow_link);
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  if (st.st_size > limit) {
    errno = EFBIG;
    return false;
  }
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = pread_full(fd.get(), bytes->data(), bytes->size(), 0);
  if (got < 0) return false;
  bytes->resize(static_cast<size_t>(got));
  return true;
}

int memory_file(const std::string& bytes) {
  UniqueFd fd(memfd_create("vimumngctl", MFD_CLOEXEC));
  if (!fd || !write_all(fd.get(), bytes.data(), bytes.size())) return -1;
  return fd.release();
}

bool take_snapshot(const std::string& userinfo_path, const std::string& pathinfo_path,
                   Snapshot* snapshot, std::string* why) {
  std::string damaged_before;  // the bytes of a damaged snapshot, to see it twice
  for (int attempt = 0; attempt < SNAPSHOT_TRIES; ++attempt) {
    if (attempt > 0) pause_briefly();
    JournalMark before = journal_mark(userinfo_path);
    Snapshot s;
    if (!read_whole_file(userinfo_path, SNAPSHOT_MAX, false, &s.userinfo)) {
      *why = "cannot read " + userinfo_path + " (" + strerror(errno) + ")";
      return false;
    }
    s.has_pathinfo = read_whole_file(pathinfo_path, SNAPSHOT_MAX, false, &s.pathinfo);
    if (!s.has_pathinfo && errno != ENOENT) {
      *why = "cannot read " + pathinfo_path + " (" + strerror(errno) + ")";
      return false;
    }
    JournalMark after = journal_mark(userinfo_path);
    if (before.state == JOURNAL_UNREADABLE) {
      *why = "cannot read the journal " + userinfo_path + JOURNAL_SUFFIX;
      return false;
    }
    if (before.state != JOURNAL_NONE || !(before == after)) continue;  // a change was under way
    UniqueFd userinfo(memory_file(s.userinfo));
    UniqueFd pathinfo(s.has_pathinfo ? memory_file(s.pathinfo) : -1);
    if (!userinfo || (s.has_pathinfo && !pathinfo)) {
      *why = std::string("cannot hold the snapshot in memory (") + strerror(errno) + ")";
      return false;
    }
    db_check_open(userinfo.get(), pathinfo.get(), &s.report);
    std::string bytes = s.userinfo + '\0' + s.pathinfo;
    // A torn read shows as damage; damage seen twice alike is the file's own.
    if (!s.report.faults.empty() && bytes != damaged_before) {
      damaged_before = std::move(bytes);
      continue;
    }
    *snapshot = std::move(s);
    return true;
  }
  *why = "the database kept changing while it was read";
  return false;
}

std::vector<DumpUser> dump_users(const CheckReport& report) {
  std::vector<DumpUser> users;
  for (const CheckedUser& user : report.reached) {
    if (user.whole) users.push_back({user.name, user.dir_pos != 0 && user.dir_sound ? user.directory : ""});
  }
  return users;
}

std::string dump_text(const std::vector<DumpUser>& users, const std::string& comment) {
  std::string text = DUMP_HEADER + std::to_string(DUMP_FORMAT) + "\n";
  text += "# " + comment + "\n";
  text += "# one user a line: its name, and a tab and its directory where one is stored;\n";
  text += "# bytes below 0x20, 0x7F and \"\\\" are written \\xHH and \\\\\n";
  for (const DumpUser& user : users) {
    // A name that starts like a comment line has that byte escaped.
    text += user.name[0] == '#' ? "\\x23" + printable(user.name.substr(1)) : printable(user.name);
    if (!user.directory.empty()) text += "\t" + printable(user.directory);
    text += "\n";
  }
  text += END_LINE + std::to_string(users.size()) + (users.size() == 1 ? " user\n" : " users\n");
  return text;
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
    size_t tab = line.find('\t');
    DumpUser user;
    if (!unescape(line.substr(0, tab), &user.name) ||
        (tab != std::string::npos && !unescape(line.substr(tab + 1), &user.directory))) {
      *why = where + ": a \"\\\" that is not \\\\ or \\xHH";
      return false;
    }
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
  if (!ended) {
    *why = "the dump has no end line (it is cut short)";
    return false;
  }
  return true;
}
