// The power cut at every step of a short run of adds, deletes, prepares,
// restores and repairs: the daemon and the tool run with the power-cut shim
// preloaded (tests/support/power_cut_shim.c), which counts each change they
// make to a file or a directory and kills them at the chosen one. The files
// are then made as a crash could leave them, in several ways: each file and
// directory as its last sync left it; the entries the programs made kept
// but the bytes only as synced; the bytes kept but the entries only as
// synced; the entries kept and each file torn at a block; and, for each
// file rewritten in place since its sync, that file alone as written and
// every other as synced (writes to two files land in either order). On
// each, what check says, the users and their directories must be as they
// were after the last acknowledged step or after the step the cut struck,
// whole (nothing acknowledged lost, nothing half done), and the daemon must
// start on every sound database; apart, no stray may be left.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/durability.h"
#include "tests/support/power_cut.h"
#include "tests/support/sandbox.h"

namespace {

using namespace durability;

const std::string ROOT = "/var/opt/vimuzo";
const std::string LEFT = "/var/opt/.power-cut-left";  // the tree as the killed programs left it
const std::string STATE = "/run/vimu-power-cut";
const std::string BASE = "/run/vimu-power-cut-base";  // the tree before the run, for each cut
const std::string DUMP = "/run/vimu-power-cut.dump";
const std::string RUNTIME = "/var/run/vimuserver";

struct Action {
  enum Kind { START, STOP, ADD, DELETE, PREPARE, CTL, REMOVE, WRITE, POKE } kind;
  // The name; the tool's arguments; the path; the path and contents; the
  // path, offset and bytes.
  std::vector<std::string> args;
};

std::string describe(const Action& a) {
  static const char* const kinds[] = {"start", "stop", "add", "delete", "prepare", "vimumngctl", "rm -r", "write", "poke"};
  std::string out = kinds[a.kind];
  for (const std::string& arg : a.args) out += " " + printable(arg);
  return out;
}

// Removes the tree at path or, for a path ending in "*", every entry of its
// directory that starts with the rest of its last part (names made with
// the time, such as the backup a restore keeps); true when none is left.
bool remove_matching(const std::string& path) {
  if (path.empty() || path.back() != '*') return remove_tree(path), !path_exists(path);
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1, path.size() - slash - 2);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return false;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(listing)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + entry->d_name);
  }
  closedir(listing);
  bool gone = true;
  for (const std::string& each : found) gone = (remove_tree(each), !path_exists(each)) && gone;
  return gone;
}

// Runs a; true when it was acknowledged (a reply of MNG_OK, a start that
// serves, a stop or tool run that exits 0).
bool run(const Action& a) {
  switch (a.kind) {
    case Action::START: return sandbox::start_daemon().status == 0 && sandbox::daemon_pid() > 0;
    case Action::STOP: return sandbox::stop_daemon(5000) == 0;
    case Action::ADD: return result_of(add(a.args.at(0))) == MNG_OK;
    case Action::DELETE: return result_of(del(a.args.at(0))) == MNG_OK;
    case Action::PREPARE: return result_of(prepare(a.args.at(0))) == MNG_OK;
    case Action::CTL: return run_ctl(a.args).status == 0;
    case Action::REMOVE: return remove_matching(a.args.at(0));
    case Action::WRITE: return write_file(a.args.at(0), a.args.at(1));
    case Action::POKE: {
      std::string bytes = read_file(a.args.at(0));
      size_t at = std::stoul(a.args.at(1));
      if (at + a.args.at(2).size() > bytes.size()) return false;
      bytes.replace(at, a.args.at(2).size(), a.args.at(2));
      return write_file(a.args.at(0), bytes);
    }
  }
  return false;
}

// The shim in the environment of every program the test starts, while it
// lives.
class Shim {
 public:
  explicit Shim(unsigned long cut_at) {
    old_asan_ = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    setenv("LD_PRELOAD", VIMU_POWER_CUT_SHIM_PATH, 1);
    setenv(POWER_CUT_STATE_ENV, STATE.c_str(), 1);
    setenv(POWER_CUT_ROOT_ENV, ROOT.c_str(), 1);
    setenv(POWER_CUT_AT_ENV, std::to_string(cut_at).c_str(), 1);
    // A sanitized program wants its runtime first; the shim comes before it.
    setenv("ASAN_OPTIONS", (old_asan_ + (old_asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  }
  ~Shim() {
    for (const char* name : {"LD_PRELOAD", POWER_CUT_STATE_ENV, POWER_CUT_ROOT_ENV, POWER_CUT_AT_ENV}) unsetenv(name);
    if (old_asan_.empty()) {
      unsetenv("ASAN_OPTIONS");
    } else {
      setenv("ASAN_OPTIONS", old_asan_.c_str(), 1);
    }
  }

 private:
  std::string old_asan_;
};

unsigned long steps_made() {
  std::string bytes = read_file(STATE + "/counter");
  uint64_t n = 0;
  if (bytes.size() == sizeof n) memcpy(&n, bytes.data(), sizeof n);
  return n;
}

// What check says, the users, and their files, in one comparable text:
// check's exit status, the users as list prints them, then each path under
// users/ of a listed user with its type, mode and contents. Strays (a
// directory of no user, a temporary or work file) are left to strays().
std::string users_and_files() {
  int status = -1;
  std::string out = "check exit " + std::to_string(run_ctl({"check"}).status) + "\nusers:";
  static std::set<std::string>* dirs;
  std::set<std::string> user_dirs;
  dirs = &user_dirs;
  for (const std::string& user : listed_users(&status)) {
    out += " " + user;
    user_dirs.insert(user_dir(user).substr(USERS.size() + 1));
  }
  out += "\nlist exit " + std::to_string(status) + "\n";
  static std::map<std::string, std::string>* files;
  std::map<std::string, std::string> found;
  files = &found;
  nftw(
      USERS.c_str(),
      [](const char* path, const struct stat* st, int, FTW* ftw) {
        const char* base = path + ftw->base;
        // users/ itself is made by the first add and kept: no user's change.
        if (ftw->level == 0) return 0;
        if (strncmp(base, TEMP_PREFIX.c_str(), TEMP_PREFIX.size()) == 0 || base == WORK_FILE) return 0;
        std::string relative = path + USERS.size() + 1;
        if (!dirs->count(relative.substr(0, relative.find('/')) + "/")) return 0;
        char mode[16];
        snprintf(mode, sizeof mode, " %o ", static_cast<unsigned>(st->st_mode));
        std::string what = mode;
        if (S_ISREG(st->st_mode)) what += std::to_string(std::hash<std::string>{}(read_file(path)));
        if (S_ISLNK(st->st_mode)) {
          char target[4096];
          ssize_t n = readlink(path, target, sizeof target);
          what += "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        (*files)[relative] = what;
        return 0;
      },
      16, FTW_PHYS);
  for (const auto& [path, what] : found) out += printable(path) + what + "\n";
  return out;
}

// The strays a cut left: what check names as such, and the temporary and
// work files in users/; one a line.
std::string strays() {
  std::string out;
  std::istringstream lines(run_ctl({"check"}).output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stray:", 0) == 0) out += line + "\n";
  }
  for (const std::string& path : leftovers(USERS)) out += printable(path) + "\n";
  return out;
}

void clear_runtime() {
  // The runtime directory is a tmpfs: a boot starts it empty.
  if (DIR* d = opendir(RUNTIME.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_tree(RUNTIME + "/" + e->d_name);
    }
    closedir(d);
  }
}

struct Crash {
  const char* what;
  power_cut::Names names;
  power_cut::Data data;
  uint64_t only_left = 0;  // a file that keeps what was written whatever data says
};

const Crash CRASHES[] = {
    {"only what was synced", power_cut::Names::SYNCED, power_cut::Data::SYNCED},
    {"entries made, bytes as synced", power_cut::Names::LEFT, power_cut::Data::SYNCED},
    {"bytes written, entries as synced", power_cut::Names::SYNCED, power_cut::Data::LEFT},
    {"entries made, a block torn", power_cut::Names::LEFT, power_cut::Data::TORN},
};

struct Scenario {
  const char* name;
  std::vector<Action> setup;  // run without the shim, before the cuts
  std::vector<Action> cut;    // the power is cut at each of their steps in turn
};

// Names a run in the test's name: tests/timeouts.cmake marks some by it.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class PowerCutTest : public SandboxTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    for (const Action& a : GetParam().setup) ASSERT_TRUE(run(a)) << "setup: " << describe(a);
    if (sandbox::daemon_pid() > 0) {
      ASSERT_EQ(sandbox::stop_daemon(), 0);
    }
    std::string why;
    ASSERT_TRUE(power_cut::copy_tree(ROOT, BASE, &why)) << why;
  }

  // The tree of before the run back in place, every part of it synced.
  void reset() {
    if (sandbox::daemon_pid() > 0) sandbox::kill_daemon();
    remove_tree(ROOT);
    remove_tree(LEFT);
    remove_tree(STATE);
    clear_runtime();
    std::string why;
    ASSERT_TRUE(power_cut::copy_tree(BASE, ROOT, &why)) << why;
    ASSERT_TRUE(make_dirs(STATE, 0700));
    ASSERT_TRUE(power_cut::capture_tree(STATE, ROOT));
  }

  // The users and files after each action of the run, uncut; and the count
  // of its steps.
  std::vector<std::string> reference(unsigned long* steps) {
    std::vector<std::string> states;
    reset();
    states.push_back(users_and_files());
    for (const Action& a : GetParam().cut) {
      bool acknowledged;
      {
        Shim shim(0);
        acknowledged = run(a);
      }
      EXPECT_TRUE(acknowledged) << describe(a);
      states.push_back(users_and_files());
    }
    *steps = steps_made();
    if (sandbox::daemon_pid() > 0) sandbox::stop_daemon();
    return states;
  }

  // Runs the actions with the power cut at step cut; the index of the
  // action it struck, or -1 when none did: then the power is cut after the
  // run.
  int run_to_cut(unsigned long cut) {
    reset();
    const std::vector<Action>& actions = GetParam().cut;
    for (size_t i = 0; i < actions.size(); ++i) {
      {
        Shim shim(cut);
        run(actions[i]);
      }
      if (steps_made() >= cut) {
        sandbox::kill_daemon();
        return static_cast<int>(i);
      }
    }
    sandbox::kill_daemon();
    return -1;
  }

  // The restart on the files of crash: with the users and files of before
  // or after the struck action, served whenever the database is sound; and,
  // with strays_too, no stray left.
  void restart_on(const Crash& crash, const std::string& where, const std::string& before, const std::string& after,
                  bool strays_too) {
    remove_tree(ROOT);
    clear_runtime();
    std::string why;
    ASSERT_TRUE(power_cut::build_image(STATE, LEFT, ROOT, crash.names, crash.data, &why, crash.only_left)) << where << why;
    sandbox::StartResult started = sandbox::start_daemon();
    std::string now = users_and_files();
    EXPECT_TRUE(now == before || now == after)
        << where << "neither as before nor as after the struck action; now:\n"
        << now << "before:\n" << before << "after:\n" << after;
    if (now.rfind("check exit 0\n", 0) == 0) {
      EXPECT_EQ(started.status, 0) << where << "the daemon did not start on a sound database:\n" << started.output;
    }
    if (strays_too) {
      EXPECT_EQ(strays(), "") << where;
    }
    if (sandbox::daemon_pid() > 0) sandbox::stop_daemon();
  }

  // Cuts the power at every step of the run in turn, and once after it.
  void cut_every_step(bool strays_too) {
    unsigned long steps = 0;
    const std::vector<std::string> states = reference(&steps);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(steps, 0u) << "the run changes nothing on disk";
    ASSERT_EQ(states.back().rfind("check exit 0\n", 0), 0u) << "not sound after the run:\n" << states.back();
    for (unsigned long cut = 1; cut <= steps + 1 && !HasFailure(); ++cut) {
      int struck = run_to_cut(cut);
      ASSERT_EQ(struck < 0, cut > steps) << "the run made other steps than before, cut at " << cut;
      std::string step_line = "after the run";
      if (struck >= 0) {
        std::string all = read_file(STATE + "/steps");
        size_t at = all.find(" (the power is cut here)");
        size_t from = all.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        step_line = all.substr(from, at - from) + " in \"" + describe(GetParam().cut[struck]) + "\"";
      }
      const std::string& before = struck >= 0 ? states[struck] : states.back();
      const std::string& after = struck >= 0 ? states[struck + 1] : states.back();
      ASSERT_EQ(rename(ROOT.c_str(), LEFT.c_str()), 0) << strerror(errno);
      std::vector<Crash> crashes(std::begin(CRASHES), std::end(CRASHES));
      // Writes to two files reach the disk in either order: each file
      // rewritten in place alone as written, every other as synced.
      for (uint64_t ino : power_cut::rewritten_since_sync(STATE, LEFT)) {
        crashes.push_back({"only one rewritten file as written", power_cut::Names::LEFT, power_cut::Data::SYNCED, ino});
      }
      for (const Crash& crash : crashes) {
        std::string where = "cut at step " + std::to_string(cut) + " of " + std::to_string(steps) + " (" +
                            step_line + "), " + crash.what + ": ";
        restart_on(crash, where, before, after, strays_too);
        if (HasFailure()) break;
      }
    }
    std::printf("%lu steps cut, each in %zu ways or more\n", steps, std::size(CRASHES));
  }
};

TEST_P(PowerCutTest, EveryStepCutLeavesTheAcknowledgedWholeAndTheStruckWholeOrUndone) { cut_every_step(false); }

// Apart, so that the strays an interrupted add or delete leaves today (the
// recovery of their directories is still to come) fail only this.
TEST_P(PowerCutTest, NoStepCutLeavesAStray) { cut_every_step(true); }

const std::string TARO = "taro";
const std::string HANAKO = "hanako";

INSTANTIATE_TEST_SUITE_P(
    Runs, PowerCutTest,
    ::testing::Values(
        // The first start makes the database, the first add its journal.
        Scenario{"FirstStart", {}, {{Action::START, {}}, {Action::ADD, {TARO}}}},
        Scenario{"FirstAdd", {{Action::START, {}}}, {{Action::START, {}}, {Action::ADD, {TARO}}}},
        Scenario{"Add",
                 {{Action::START, {}}, {Action::ADD, {HANAKO}}},
                 {{Action::START, {}}, {Action::ADD, {TARO}}, {Action::ADD, {"jiro"}}}},
        Scenario{"Delete",
                 {{Action::START, {}}, {Action::ADD, {TARO}}},
                 {{Action::START, {}}, {Action::DELETE, {TARO}}}},
        Scenario{"Prepare",
                 {{Action::START, {}}, {Action::ADD, {TARO}}, {Action::REMOVE, {user_dir(TARO) + SETTINGS}}},
                 {{Action::START, {}}, {Action::PREPARE, {TARO}}}},
        Scenario{"Restore",
                 {{Action::START, {}},
                  {Action::ADD, {TARO}},
                  {Action::CTL, {"dump", DUMP}},
                  {Action::ADD, {HANAKO}},
                  {Action::STOP, {}},
                  {Action::REMOVE, {user_dir(HANAKO)}}},
                 {{Action::CTL, {"restore", DUMP}}}},
        // A stored directory goes into the path-info file: made by the
        // first, added to by the next.
        Scenario{"RestoreWithDirectory",
                 {{Action::START, {}},
                  {Action::ADD, {TARO}},
                  {Action::STOP, {}},
                  {Action::WRITE,
                   {DUMP, "# vimumngctl dump, format 1\ntaro\nhanako\t/srv/hanako/\n# end: 2 users\n"}}},
                 {{Action::CTL, {"restore", DUMP}}, {Action::START, {}}, {Action::ADD, {"jiro"}}}},
        Scenario{"RestoreWithDirectoryAgain",
                 {{Action::START, {}},
                  {Action::ADD, {TARO}},
                  {Action::STOP, {}},
                  {Action::WRITE, {DUMP, "# vimumngctl dump, format 1\ntaro\njiro\t/srv/jiro/\n# end: 2 users\n"}},
                  {Action::CTL, {"restore", DUMP}},
                  // Its backup is named by the second: a run in the same
                  // second would make other steps than one in the next.
                  {Action::REMOVE, {USERINFO + ".before-restore-*"}},
                  {Action::WRITE,
                   {DUMP, "# vimumngctl dump, format 1\ntaro\nhanako\t/srv/hanako/\n# end: 2 users\n"}}},
                 {{Action::CTL, {"restore", DUMP}}, {Action::START, {}}, {Action::ADD, {"jiro"}}}},
        // The free-list head pointing into the header: repair rebuilds.
        Scenario{"Repair",
                 {{Action::START, {}},
                  {Action::ADD, {TARO}},
                  {Action::ADD, {HANAKO}},
                  {Action::STOP, {}},
                  {Action::POKE, {USERINFO, "32", std::string("\0\0\0\7", 4)}}},
                 {{Action::CTL, {"repair"}}, {Action::START, {}}, {Action::ADD, {"jiro"}}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
