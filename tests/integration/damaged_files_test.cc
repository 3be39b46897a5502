// The administrator's side on damaged and unusual files, judged by what the
// daemon and vimumngctl do with them: a start on a journal that cannot be
// read, a restore over a pending journal or of long names with stored
// directories, a check whose buckets cannot be read whole, a dump of a
// user whose records are cut short.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/durability.h"
#include "tests/support/sandbox.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/record.h"

namespace {

using namespace durability;

const std::string JOURNAL = USERINFO + ".journal";
const std::string DUMP = "/run/vimu-damaged.dump";
constexpr size_t HEADER_SIZE = 2048;
constexpr size_t RECORD_SIZE = 80;

void put_be32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A record: its four links, then its name part padded with NUL bytes.
std::string record(uint32_t next_user, uint32_t next_chunk, uint32_t prev_chunk, const std::string& part) {
  std::string bytes(RECORD_SIZE, '\0');
  put_be32(&bytes, 0, next_user);
  put_be32(&bytes, 8, next_chunk);
  put_be32(&bytes, 12, prev_chunk);
  bytes.replace(16, part.size(), part);
  return bytes;
}

// A user-info file of users (name, and the name part bytes of each record
// when not the name's own), each alone in its bucket, records in order.
std::string userinfo_of(const std::vector<std::vector<std::string>>& users) {
  std::string bytes(USERINFO_SIGNATURE, 27);
  bytes += '\0';
  bytes += std::string("\0\2\0\0", 4) + std::string(4, '\0');
  bytes.resize(HEADER_SIZE, '\0');
  for (const std::vector<std::string>& parts : users) {
    std::string name;
    for (const std::string& part : parts) name += part.substr(0, part.find('\0'));
    const uint32_t first = static_cast<uint32_t>(bytes.size());
    put_be32(&bytes, 36 + 4 * static_cast<size_t>(udb_hash(name.c_str())), first);
    for (size_t k = 0; k < parts.size(); ++k) {
      uint32_t at = first + static_cast<uint32_t>(k * RECORD_SIZE);
      bytes += record(0, k + 1 < parts.size() ? at + RECORD_SIZE : 0, k == 0 ? 0 : at - RECORD_SIZE, parts[k]);
    }
  }
  return bytes;
}

// The parts of name, 64 bytes each.
std::vector<std::string> parts_of(const std::string& name) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < name.size(); at += 64) parts.push_back(name.substr(at, 64));
  return parts;
}

std::string dump_of(const std::vector<std::string>& lines) {
  std::string text = "# vimumngctl dump, format 1\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "# end: " + std::to_string(lines.size()) + (lines.size() == 1 ? " user\n" : " users\n");
}

class DamagedFilesTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }

  // A database holding users, the daemon stopped again.
  void make_database(const std::vector<std::string>& users) {
    sandbox::start_serving();
    for (const std::string& user : users) ASSERT_EQ(result_of(add(user)), MNG_OK) << printable(user);
    ASSERT_EQ(sandbox::stop_daemon(), 0);
  }
};

// A journal that exists but cannot be read may hold a change under way:
// the daemon must not serve on a file it may not have finished.
TEST_F(DamagedFilesTest, AJournalThatCannotBeReadStopsTheStart) {
  struct Case {
    const char* what;
    bool (*make)();
  };
  const Case cases[] = {
      {"a directory", [] { return mkdir(JOURNAL.c_str(), 0700) == 0; }},
      {"a pipe", [] { return mkfifo(JOURNAL.c_str(), 0600) == 0; }},
      {"a link", [] { return symlink("/dev/null", JOURNAL.c_str()) == 0; }},
      {"a file larger than any journal",
       [] { return write_file(JOURNAL, "") && truncate(JOURNAL.c_str(), (64L << 20) + 1) == 0; }},
  };
  make_database({"taro"});
  const std::string before = read_file(USERINFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(JOURNAL);
    ASSERT_TRUE(c.make());
    sandbox::StartResult started = sandbox::start_daemon();
    EXPECT_NE(started.status, 0) << started.output;
    EXPECT_LE(sandbox::daemon_pid(), 0) << "a daemon serves";
    EXPECT_NE(started.output.find("journal"), std::string::npos) << started.output;
    if (sandbox::daemon_pid() > 0) sandbox::stop_daemon();
    EXPECT_EQ(read_file(USERINFO), before);
    // Damage, which no second look will mend, not a file that could not
    // be read this time.
    ToolRun check = run_ctl({"check"});
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("fault: journal"), std::string::npos) << check.output;
  }
}

// A journal belongs to the file it was written for: a restore that
// replaces that file finishes it first or, when it cannot, keeps it with
// the old file, and never leaves it to be finished on the new one.
TEST_F(DamagedFilesTest, ARestoreOverAJournalServesTheRestoredUsers) {
  struct Case {
    const char* what;
    bool (*make)();
  };
  const Case cases[] = {
      {"a change under way",
       [] {
         // One that would damage any file it is finished on: the free-list
         // head pointing into the header.
         snprintf(userinfo_path, sizeof userinfo_path, "%s", USERINFO.c_str());
         UniqueFile stream(udb_open(1));
         UdbChange change;
         change.put_be32(32, 7);
         return stream != nullptr && change.stage(stream.get());
       }},
      {"a journal that cannot be read", [] { return mkdir(JOURNAL.c_str(), 0700) == 0; }},
  };
  make_database({"taro", "hanako"});
  ASSERT_EQ(run_ctl({"dump", DUMP}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(JOURNAL);
    ASSERT_TRUE(c.make());
    ASSERT_NE(udb_journal_pending(USERINFO.c_str()), JOURNAL_NONE);
    ToolRun restored = run_ctl({"restore", DUMP});
    ASSERT_EQ(restored.status, 0) << restored.output;
    EXPECT_EQ(udb_journal_pending(USERINFO.c_str()), JOURNAL_NONE) << restored.output;
    sandbox::StartResult started = sandbox::start_daemon();
    EXPECT_EQ(started.status, 0) << started.output;
    ToolRun check = run_ctl({"check"});
    EXPECT_EQ(check.status, 0) << check.output;
    int status = -1;
    EXPECT_EQ(listed_users(&status), (std::set<std::string>{"hanako", "taro"}));
    if (sandbox::daemon_pid() > 0) sandbox::stop_daemon();
  }
}

// Every record of a user holds the user's directory position, whatever the
// length of the name; a restore and a dump after it keep each directory.
TEST_F(DamagedFilesTest, RestoredStoredDirectoriesStayWithNamesOfEveryLength) {
  const std::vector<std::string> lines = {
      "a\t/srv/a/",
      std::string(64, 'b') + "\t/srv/b/",         // one whole record
      std::string(65, 'c') + "\t/srv/c/",         // a second record of one byte
      std::string(200, 'd') + "\t/srv/d/",        // four records
      "taro",
  };
  make_database({});
  ASSERT_TRUE(write_file(DUMP, dump_of(lines)));
  ToolRun restored = run_ctl({"restore", DUMP});
  ASSERT_EQ(restored.status, 0) << restored.output;
  ToolRun check = run_ctl({"check"});
  EXPECT_EQ(check.status, 0) << check.output;
  const std::string again = "/run/vimu-damaged-again.dump";
  ASSERT_EQ(run_ctl({"dump", again}).status, 0);
  std::string text = read_file(again);
  for (const std::string& line : lines) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
}

// A directory of length bytes under /srv, ending in "/", in components of
// at most 200 bytes.
std::string dir_of_length(size_t length) {
  std::string dir = "/srv/";
  while (dir.size() < length) {
    size_t left = length - dir.size();
    size_t part = left > 201 ? 200 : left - 1;
    if (left > 201 && left - 201 < 2) part = 198;  // no empty last component
    dir += std::string(part, 'a') + "/";
  }
  return dir;
}

// A stored directory is compared in its canonical form, which ends in "/",
// in path buffers of 4 096 bytes: it must fit with its NUL, or restore
// refuses it.
TEST_F(DamagedFilesTest, ARestoreTakesAStoredDirectoryWhoseCanonicalFormFitsAPathBuffer) {
  struct Case {
    std::string dir;
    bool fits;
  };
  const std::string longest = dir_of_length(4095);
  const Case cases[] = {
      {dir_of_length(4094), true},
      {longest, true},
      {longest.substr(0, 4094), true},  // its "/" added: 4 095 bytes
      {longest.substr(0, 4094) + "b", false},  // 4 095 bytes, 4 096 with the "/"
  };
  make_database({});
  for (const Case& c : cases) {
    SCOPED_TRACE("a directory of " + std::to_string(c.dir.size()) + " bytes, ending in " + c.dir.back());
    ASSERT_TRUE(write_file(DUMP, dump_of({"taro\t" + c.dir})));
    ToolRun restored = run_ctl({"restore", DUMP});
    EXPECT_EQ(restored.status == 0, c.fits) << restored.output.substr(0, 600);
    // Refused in words, not by a crash.
    if (!c.fits) {
      EXPECT_NE(restored.output.find("nothing was changed"), std::string::npos) << restored.output.substr(0, 600);
    }
    const std::string again = "/run/vimu-damaged-again.dump";
    remove_tree(again);
    ASSERT_EQ(run_ctl({"dump", again}).status, 0);
    EXPECT_EQ(read_file(again).find("\t" + c.dir) != std::string::npos, c.fits);
  }
}

// Strays are the directories no user has; with the buckets unread, which
// users there are is unknown and no directory may be called one.
TEST_F(DamagedFilesTest, ACheckThatCannotReadTheBucketsCallsNoDirectoryAStray) {
  make_database({"taro", "hanako"});
  const std::string whole = read_file(USERINFO);
  for (size_t cut : {size_t{40}, HEADER_SIZE / 2, HEADER_SIZE - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_TRUE(write_file(USERINFO, whole.substr(0, cut)));
    ToolRun check = run_ctl({"check"});
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("stray"), std::string::npos) << check.output;
  }
}

// A user whose records end before the name does is no user a dump may
// hand on: restored, it would be another name.
TEST_F(DamagedFilesTest, ADumpLeavesOutAUserWhoseRecordsAreCutShort) {
  const std::string long_name(150, 'l');  // three records: 2048, 2128, 2208
  make_database({long_name, "taro"});
  const std::string whole = read_file(USERINFO);
  ASSERT_EQ(whole.size(), HEADER_SIZE + 4 * RECORD_SIZE);
  struct Case {
    const char* what;
    size_t length;
  };
  const Case cases[] = {
      {"the last record gone", HEADER_SIZE + 2 * RECORD_SIZE},
      {"the last record half there", HEADER_SIZE + 2 * RECORD_SIZE + RECORD_SIZE / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole.substr(0, c.length);
    ASSERT_TRUE(write_file(USERINFO, bytes));
    remove_tree(DUMP);
    ToolRun dumped = run_ctl({"dump", DUMP});
    std::string text = read_file(DUMP);
    EXPECT_EQ(text.find(std::string(128, 'l')), std::string::npos) << dumped.output << text;
    EXPECT_EQ(text.find("\nl"), std::string::npos) << dumped.output << text;
  }
}

// The walk under check and list: a name is as long as a lookup can compare
// (4 096 bytes) or a fault, and a short part is NUL-padded to its last byte.
TEST_F(DamagedFilesTest, CheckAndListTakeWhatALookupCanReadAndNothingMore) {
  const std::string longest(4096, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    bool sound;
  };
  const Case cases[] = {
      {"a name of 4 096 bytes", parts_of(longest), true},
      {"a name of 4 097 bytes", parts_of(longest + "n"), false},
      {"a part of 64 bytes, the last", {std::string(64, 'p')}, true},
      {"a short part padded to its end", {std::string("taro") + std::string(60, '\0')}, true},
      {"a short part with its last byte set", {std::string("taro") + std::string(59, '\0') + "x"}, false},
      {"a short part with a byte set after its NUL", {std::string("taro") + '\0' + "x" + std::string(58, '\0')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(USERINFO, userinfo_of({c.parts})));
    ToolRun check = run_ctl({"check"});
    EXPECT_EQ(check.status == 0, c.sound) << check.output.substr(0, 2000);
    int status = -1;
    std::set<std::string> listed = listed_users(&status);
    EXPECT_EQ(status == 0, c.sound);
    if (c.sound) {
      std::string name;
      for (const std::string& part : c.parts) name += part.substr(0, part.find('\0'));
      EXPECT_EQ(listed, std::set<std::string>{name});
    }
  }
}

// A user that nothing reaches is taken back only along a chain that holds
// together: each record's back link pointing at the one before, and the
// name ending at its first short part. A chain that breaks either rule is
// doubtful: it goes to lost-and-found, and no name is made of its parts.
TEST_F(DamagedFilesTest, ARepairTakesBackAnUnreachedUserOnlyAlongAWholeChain) {
  const std::string long_name(150, 'l');  // records 2048, 2128 (both whole parts) and 2208 (22 bytes)
  const uint32_t first = HEADER_SIZE, second = first + RECORD_SIZE, last = second + RECORD_SIZE;
  const uint32_t taro = last + RECORD_SIZE;
  struct Case {
    const char* what;
    void (*damage)(std::string* bytes);
    bool kept;
  };
  const Case cases[] = {
      {"the second record's back link pointing elsewhere",
       [](std::string* bytes) { put_be32(bytes, HEADER_SIZE + RECORD_SIZE + 12, HEADER_SIZE + 3 * RECORD_SIZE); },
       false},
      {"the short last part linking on to a record that links back",
       [](std::string* bytes) {
         put_be32(bytes, HEADER_SIZE + 2 * RECORD_SIZE + 8, HEADER_SIZE + 4 * RECORD_SIZE);
         *bytes += record(0, 0, HEADER_SIZE + 2 * RECORD_SIZE, "zz");
       },
       false},
  };
  make_database({long_name, "taro"});
  const std::string whole = read_file(USERINFO);
  ASSERT_EQ(whole.size(), static_cast<size_t>(taro + RECORD_SIZE));
  const size_t head = 36 + 4 * static_cast<size_t>(udb_hash(long_name.c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole;
    put_be32(&bytes, head, 0);  // nothing reaches the long name
    c.damage(&bytes);
    ASSERT_TRUE(write_file(USERINFO, bytes));
    ToolRun repaired = run_ctl({"repair"});
    // A user dropped is a failure the tool reports.
    EXPECT_EQ(repaired.status == 0, c.kept) << repaired.output;
    ToolRun check = run_ctl({"check"});
    EXPECT_EQ(check.status, 0) << check.output;
    int status = -1;
    std::set<std::string> expected{"taro"};
    if (c.kept) expected.insert(long_name);
    EXPECT_EQ(listed_users(&status), expected) << repaired.output;
  }
}

}  // namespace
