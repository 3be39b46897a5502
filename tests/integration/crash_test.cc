// The daemon killed with SIGKILL at random moments while a client drives
// adds and deletes, or settings relocations: after every restart the
// database is sound, every acknowledged change is there, and the next
// prepare leaves the settings file a clean relocation gives.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/durability.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/journal.h"

namespace {

using namespace durability;

constexpr uint32_t SEED = 20240601;
constexpr int STORE_KILLS = 200;
constexpr int RELOCATION_KILLS = 100;
constexpr int NAME_POOL = 120;  // small enough that names come back, so deletes hit
constexpr int MAX_NAME = 200;

// The kills of a run: the default, or VIMU_CRASH_KILLS for a longer run.
int kills(int fallback) {
  const char* asked = getenv("VIMU_CRASH_KILLS");
  int n = asked != nullptr ? atoi(asked) : 0;
  return n > 0 && n <= 100000 ? n : fallback;
}

// The names in directory dir, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(listing);
  }
  return names;
}

long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

// Names of 1 to MAX_NAME bytes: mostly letters, with bytes of every kind
// (control, high, "/" and "." among them) mixed in. No "%", so no two
// names share a directory.
std::vector<std::string> make_names(std::mt19937* rng) {
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (names.size() < NAME_POOL) {
    size_t length = 1 + (*rng)() % MAX_NAME;
    std::string name;
    for (size_t i = 0; i < length; ++i) {
      uint32_t pick = (*rng)() % 64;
      char c = pick < 48 ? static_cast<char>('a' + pick % 26)
               : pick == 48 ? '/'
               : pick == 49 ? '.'
                            : static_cast<char>(1 + (*rng)() % 255);
      if (c == '%' || c == '\0') c = 'x';
      name += c;
    }
    if (user_dir(name).size() - USERS.size() - 2 > 255) continue;  // NAME_MAX
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

// What a driver reports per request.
struct Outcome {
  uint16_t name;
  uint8_t is_add;
  uint8_t answered;
  int32_t result;
  uint8_t settings_whole;  // prepare: the settings file as a clean relocation leaves it
};

// Child process: adds and deletes random names of the pool until a request
// goes unanswered, one Outcome per request on out_fd.
[[noreturn]] void drive_store(int out_fd, uint32_t seed, const std::vector<std::string>& names) {
  std::mt19937 rng(seed);
  for (;;) {
    Outcome o{};
    o.name = static_cast<uint16_t>(rng() % names.size());
    o.is_add = rng() % 2;
    const std::string& name = names[o.name];
    Bytes request = o.is_add ? frame(REQ_ADD_USER, getpid(), z(name) + z(""))
                             : frame(REQ_DELETE_USER, getpid(), z(name));
    bool connected = false;
    Bytes reply = exchange(request, SOCKET, 5000, &connected);
    if (!connected) _exit(0);
    o.answered = reply.size() >= 5;
    o.result = result_of(reply);
    if (write(out_fd, &o, sizeof o) != sizeof o || !o.answered) _exit(0);
  }
}

// Child process: for each user in turn, deletes the settings file and
// prepares the user, until a request goes unanswered.
[[noreturn]] void drive_relocations(int out_fd, const std::vector<std::string>& users,
                                    const std::vector<std::string>& relocated) {
  for (uint16_t i = 0;; i = static_cast<uint16_t>((i + 1) % users.size())) {
    std::string settings = user_dir(users[i]) + SETTINGS;
    unlink(settings.c_str());
    bool connected = false;
    Bytes reply = exchange(frame(REQ_PREPARE_USER, getpid(), z(users[i])), SOCKET, 5000, &connected);
    if (!connected) _exit(0);
    Outcome o{};
    o.name = i;
    o.answered = reply.size() >= 5;
    o.result = result_of(reply);
    o.settings_whole = read_file(settings) == relocated[i];
    if (write(out_fd, &o, sizeof o) != sizeof o || !o.answered) _exit(0);
  }
}

// Kills the serving daemon after a random wait while driver (forked with
// the write end of a pipe) runs; the driver's reports. A driver that
// stopped before the kill met a request the daemon did not answer.
template <typename Driver>
std::vector<Outcome> kill_while(std::mt19937* rng, long max_wait_us, Driver driver) {
  std::vector<Outcome> outcomes;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return outcomes;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    driver(pipe_fds[1]);
  }
  close(pipe_fds[1]);
  sleep_us(static_cast<long>((*rng)() % max_wait_us));
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "a request went unanswered before the kill";
  sandbox::kill_daemon();
  Outcome o;
  while (read(pipe_fds[0], &o, sizeof o) == sizeof o) outcomes.push_back(o);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return outcomes;
}

enum class State { ABSENT, PRESENT, UNKNOWN };

class CrashTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    // The database on a disk, not in memory: its syncs take time, so kills
    // land inside a change's writes often enough.
    disk_dir_ = make_temp_dir();
    ASSERT_FALSE(disk_dir_.empty());
    ASSERT_EQ(mount(disk_dir_.c_str(), SYSTEM.c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    sandbox::start_serving();
  }

  void TearDown() override {
    SandboxTest::TearDown();
    if (!disk_dir_.empty()) {
      umount2(SYSTEM.c_str(), MNT_DETACH);
      remove_tree(disk_dir_);
    }
  }

  // The start after a kill; the database must be sound, with no change
  // left pending.
  void restart_and_check(int round) {
    sandbox::start_serving();
    ASSERT_GT(sandbox::daemon_pid(), 0) << "round " << round;
    ToolRun check = run_ctl({"check"});
    ASSERT_EQ(check.status, 0) << "round " << round << ":\n" << check.output;
    EXPECT_EQ(check.output.find("journal"), std::string::npos) << check.output;
  }

  std::string disk_dir_;
};

TEST_F(CrashTest, AcknowledgedAddsAndDeletesSurviveKillsAtRandomMoments) {
  std::mt19937 rng(SEED);
  const std::vector<std::string> names = make_names(&rng);
  const std::string original_settings = read_file(ORIGINAL + SETTINGS);
  std::vector<State> model(names.size(), State::ABSENT);
  int rounds = 0, requests = 0, struck = 0, struck_applied = 0, pending_journals = 0, strays = 0;

  for (; rounds < kills(STORE_KILLS) && !HasFailure(); ++rounds) {
    const int round = rounds;
    uint32_t seed = SEED + 1 + round;
    std::vector<Outcome> outcomes =
        kill_while(&rng, 20000, [&](int fd) { drive_store(fd, seed, names); });
    pending_journals += udb_journal_pending(USERINFO.c_str());
    std::vector<Outcome> unanswered;
    for (const Outcome& o : outcomes) {
      ++requests;
      State& state = model[o.name];
      State after = o.is_add ? State::PRESENT : State::ABSENT;
      if (!o.answered) {
        unanswered.push_back(o);
        // Known states that the struck request could not change stay known.
        if (state != after) state = State::UNKNOWN;
        continue;
      }
      // An answered request gives the result the model predicts.
      ResultCode refused = o.is_add ? MNG_ERR_EXISTS : MNG_ERR_NOUSER;
      bool valid = state == State::UNKNOWN ? o.result == MNG_OK || o.result == refused
                                           : o.result == (state == after ? refused : MNG_OK);
      EXPECT_TRUE(valid) << "round " << round << ": " << (o.is_add ? "add" : "delete") << " of \""
                         << printable(names[o.name]) << "\" gave " << name_of(o.result);
      state = after;
    }

    restart_and_check(round);
    if (HasFailure()) break;
    int status = -1;
    std::set<std::string> listed = listed_users(&status);
    ASSERT_EQ(status, 0);
    std::set<std::string> known;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string shown = printable(names[i]);
      known.insert(shown);
      bool present = listed.count(shown) > 0;
      if (model[i] == State::UNKNOWN) {
        // The change the kill struck happened whole or not at all.
        ++struck;
        struck_applied += present == static_cast<bool>(unanswered[0].is_add);
        model[i] = present ? State::PRESENT : State::ABSENT;
        continue;
      }
      EXPECT_EQ(present, model[i] == State::PRESENT)
          << "round " << round << ": acknowledged " << (present ? "delete" : "add") << " of \""
          << shown << "\" lost";
    }
    for (const std::string& shown : listed) {
      EXPECT_TRUE(known.count(shown)) << "round " << round << ": unknown user \"" << shown << "\"";
    }
    // Start-up finished or undid the directory of the struck change: no
    // directory of no user, and none under a staging name.
    std::set<std::string> owned;
    for (size_t i = 0; i < names.size(); ++i) {
      if (model[i] == State::PRESENT) owned.insert(user_dir(names[i]));
    }
    for (const std::string& entry : entries_of(USERS)) {
      bool owns = owned.count(USERS + "/" + entry + "/") != 0;
      strays += owns ? 0 : 1;
      EXPECT_TRUE(owns) << "round " << round << ": stray " << printable(entry);
    }
    // Every user in the database has a whole directory.
    for (size_t i = 0; i < names.size(); ++i) {
      if (model[i] != State::PRESENT) continue;
      EXPECT_TRUE(same_bytes(read_file(user_dir(names[i]) + SETTINGS), original_settings))
          << "round " << round << ": \"" << printable(names[i]) << "\"";
    }
  }
  std::printf("kills survived: %d; requests: %d; struck changes: %d (%d applied); journal pending "
              "at the kill: %d; temporary files left in user directories: %zu; directories of no user "
              "after the restarts: %d\n",
              rounds, requests, struck, struck_applied, pending_journals, leftovers(USERS).size(), strays);
  EXPECT_GT(struck, 0) << "no kill struck a change";
}

TEST_F(CrashTest, InterruptedRelocationsAreRedoneWhole) {
  std::mt19937 rng(SEED);
  const std::vector<std::string> users = {"taro", std::string(150, 'r') + "\xc2\xc0", "a/b.c"};
  std::vector<std::string> relocated, entries;
  long relocating_us = 0;
  for (const std::string& user : users) {
    ASSERT_EQ(result_of(add(user)), MNG_OK);
    std::string dir = user_dir(user);
    ASSERT_EQ(unlink((dir + SETTINGS).c_str()), 0);
    long start = now_us();
    ASSERT_EQ(result_of(prepare(user)), MNG_OK);
    relocating_us += now_us() - start;
    relocated.push_back(read_file(dir + SETTINGS));
    entries.push_back(settled_entries(dir));
    ASSERT_NE(relocated.back(), read_file(ORIGINAL + SETTINGS));
  }
  ASSERT_TRUE(leftovers(USERS).empty());

  // Kills within the first few relocations of each round, however fast
  // this machine relocates.
  const long max_wait_us = std::max(1000L, 4 * relocating_us / static_cast<long>(users.size()));
  int rounds = 0, prepares = 0, struck_relocations = 0;
  for (; rounds < RELOCATION_KILLS && !HasFailure(); ++rounds) {
    const int round = rounds;
    std::vector<Outcome> outcomes =
        kill_while(&rng, max_wait_us, [&](int fd) { drive_relocations(fd, users, relocated); });
    for (const Outcome& o : outcomes) {
      if (!o.answered) continue;
      ++prepares;
      EXPECT_EQ(o.result, MNG_OK) << "round " << round << ": " << name_of(o.result);
      EXPECT_TRUE(o.settings_whole) << "round " << round << ": \"" << printable(users[o.name])
                                    << "\" acknowledged with an incomplete settings file";
    }
    // The driver removes a user's settings file just before each prepare,
    // so a file still missing is a relocation the kill cut short.
    for (const std::string& user : users) {
      struck_relocations += !path_exists(user_dir(user) + SETTINGS);
    }
    restart_and_check(round);
    if (HasFailure()) break;
    for (size_t i = 0; i < users.size(); ++i) {
      std::string dir = user_dir(users[i]);
      EXPECT_EQ(result_of(prepare(users[i])), MNG_OK) << "round " << round;
      EXPECT_TRUE(same_bytes(read_file(dir + SETTINGS), relocated[i])) << "round " << round;
      EXPECT_EQ(leftovers(dir), std::vector<std::string>()) << "round " << round;
      EXPECT_EQ(settled_entries(dir), entries[i]) << "round " << round;
    }
  }
  std::printf("kills survived: %d; prepares answered: %d; relocations cut short: %d; temporary "
              "files left in user directories: %zu\n",
              rounds, prepares, struck_relocations, leftovers(USERS).size());
  EXPECT_GT(struck_relocations, 0) << "no kill struck a relocation";
  EXPECT_GT(prepares, 0) << "no relocation finished before a kill";
}

}  // namespace

namespace {

class StagedLeftoverTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

// What a crash leaves under the staging names is finished or undone at the
// next start, judged by who is registered; only a directory with its record
// beside it (or an older version's mark naming its own identity inside) is
// taken for one, so a user whose own name spells a staging name keeps its
// directory, and so does one made by hand, a copy of a staged one, or one
// given a copied mark; a record whose directory is gone goes.
TEST_F(StagedLeftoverTest, StartUpFinishesOrUndoesWhatACrashLeft) {
  if (stopped()) return;
  ASSERT_TRUE(write_file(USERINFO, UserInfoFileBuilder().add("stored").add("kept").add(".vimu-add.0.own").add("both").build(),
                         0600));
  enum Mark { OWN_MARK, NO_MARK, COPIED_MARK, RECORD, OTHER_RECORD };
  const struct {
    const char* entry;
    Mark mark;
    const char* after;  // the entry it is under after the start; "" when gone
  } cases[] = {
      {".vimu-add.0.unstored", OWN_MARK, ""},            // an add killed before its commit
      {".vimu-add.3.stored", OWN_MARK, "stored"},        // killed after its commit
      {".vimu-del.0.kept", OWN_MARK, "kept"},            // a delete killed before its commit
      {".vimu-del.9.deleted", OWN_MARK, ""},             // killed after its commit
      {".vimu-add.0.own", OWN_MARK, ".vimu-add.0.own"},    // a user's own directory
      {".vimu-del.0.both", OWN_MARK, ".vimu-del.0.both"},  // its user has a directory already
      {".vimu-del.0.by-hand", NO_MARK, ".vimu-del.0.by-hand"},
      {".vimu-add.0.copied", COPIED_MARK, ".vimu-add.0.copied"},
      {".vimu-add.x.odd", OWN_MARK, ".vimu-add.x.odd"},  // no slot: no staging name
      {".vimu-add.1.recorded", RECORD, ""},
      {".vimu-add.2.both", RECORD, ".vimu-add.2.both"},  // its user has it already
      {".vimu-del.1.both", RECORD, ".vimu-del.1.both"},  // likewise
      {".vimu-del.3.gone", RECORD, ""},
      {".vimu-add.4.copy", OTHER_RECORD, ".vimu-add.4.copy"},  // a record of another name
  };
  ASSERT_TRUE(make_dirs(USERS + "/both", 0700));
  // A copy of a staged directory has no record under its own name; and the
  // record that a crash left with no directory is dropped, not followed.
  ASSERT_EQ(symlink(".vimu-add.4.other", (USERS + "/.vimu-staged..vimu-add.4.copy").c_str()), 0);
  ASSERT_EQ(symlink(".vimu-add.5.gone", (USERS + "/.vimu-staged..vimu-add.5.gone").c_str()), 0);
  for (const auto& c : cases) {
    const std::string dir = USERS + "/" + c.entry;
    ASSERT_TRUE(make_dirs(dir, 0700)) << c.entry;
    ASSERT_TRUE(write_file(dir + "/user.dic", c.entry, 0600)) << c.entry;
    struct stat st;
    ASSERT_EQ(stat((c.mark == COPIED_MARK ? USERS + "/both" : dir).c_str(), &st), 0);
    const std::string mark = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
    if (c.mark == RECORD) {
      ASSERT_EQ(symlink(c.entry, (USERS + "/.vimu-staged." + c.entry).c_str()), 0) << c.entry;
    } else if (c.mark == OWN_MARK || c.mark == COPIED_MARK) {
      ASSERT_TRUE(write_file(dir + "/.vimu-staged", mark, 0600)) << c.entry;
    }
  }
  sandbox::start_serving();
  std::set<std::string> expected = {"both"};
  for (const auto& c : cases) {
    if (*c.after != '\0') {
      expected.insert(c.after);
      EXPECT_EQ(read_file(USERS + "/" + c.after + "/user.dic"), c.entry) << c.entry;
    }
  }
  // The records of what stays stay; the others went with their directories.
  for (const char* kept : {".vimu-add.2.both", ".vimu-del.1.both", ".vimu-add.4.copy"}) {
    expected.insert(std::string(".vimu-staged.") + kept);
  }
  std::vector<std::string> found = entries_of(USERS);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  // Every name of a struck change can be added again at once.
  for (const char* name : {"unstored", "deleted", "recorded", "gone"}) EXPECT_EQ(result_of(add(name)), MNG_OK) << name;
}

}  // namespace
