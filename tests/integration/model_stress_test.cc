// A model of the register, the users' directories and the registry, driven
// with the real daemon and tool by seeded random sequences: add, delete,
// prepare, attach, detach, dump and restore (hostile stored directories
// through root-made links among them), repair, SIGKILL and restart, and
// directories made by hand. After every step the model and the system
// agree, and nothing outside the users' own directories changed. A failing
// sequence is shrunk and printed as a line for REGRESSIONS below.
//
// VIMU_STRESS_SECONDS sets the time per seed (default 15), VIMU_STRESS_SEED
// replays one seed in place of the fresh one, VIMU_STRESS_REPLAY runs one
// sequence as printed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/printable.h"
#include "tests/integration/durability.h"
#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"
#include "userdir/relocate.h"

namespace {

using namespace durability;

constexpr uint32_t FIXED_SEED = 20270105;
constexpr int SECONDS_PER_SEED = 15;
constexpr size_t SHRINK_ROUNDS_MAX = 400;
constexpr long SHRINK_SECONDS_MAX = 60;

const std::string USERS_DIR_PATH = USERS + "/";
const std::string STORED = "/var/opt/stored";
const std::string MARK = "learned.dic";

// Names of every kind the encoding and the tool must get right.
const std::vector<std::string> NAMES = {
    "taro", ".", "..", "%2e", "%2e%2e", "a/b", "a%2fb", "\xff\xfe", "\xe5\xa4\x89", "back\\slash",
    "tab\tname", std::string(200, 'L'), "/lead", "trail/", ".vimu-add.0.taro", ".vimu-del.1.hanako", "hanako",
    "line\nbreak",
};

// Sequences that once failed, shrunk; each is replayed first.
const std::vector<std::string> REGRESSIONS = {
    // A stored directory through a link to the users' directory before
    // that directory exists: judged where the link will lead.
    "H5.3139 ",
    // An add struck while its staging name is taken by hand: it stages
    // under the next slot, not in place.
    "G8.3259 X8.880 ",
};

enum Kind : char {
  ADD = 'A', DELETE = 'D', PREPARE = 'P', ATTACH = 'T', DETACH = 'U', MARK_FILE = 'M', STRAY = 'S',
  STAGED = 'G', KILL = 'K', STRUCK = 'X', DUMP_RESTORE = 'R', HOSTILE_RESTORE = 'H', REPAIR = 'F',
};

struct Op {
  Kind kind;
  int name;  // index into NAMES
  int arg;   // a small number whose meaning the kind gives
};

std::string encoded(const std::string& name) {
  if (name == ".") return "%2e";
  if (name == "..") return "%2e%2e";
  std::string out;
  for (char c : name) out += c == '/' ? std::string("%2f") : std::string(1, c);
  return out;
}
std::string dir_of(const std::string& name) { return USERS_DIR_PATH + encoded(name) + "/"; }

std::string text_of(const std::vector<Op>& ops) {
  std::string out;
  for (const Op& op : ops) out += std::string(1, op.kind) + std::to_string(op.name) + "." + std::to_string(op.arg) + " ";
  return out;
}

std::vector<Op> parse(const std::string& text) {
  std::vector<Op> ops;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    Op op{static_cast<Kind>(word[0]), 0, 0};
    sscanf(word.c_str() + 1, "%d.%d", &op.name, &op.arg);
    ops.push_back(op);
  }
  return ops;
}

std::vector<Op> generate(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  // Weights: the common requests often, the heavy steps now and then.
  const std::vector<std::pair<Kind, int>> weights = {
      {ADD, 30}, {DELETE, 20}, {PREPARE, 12}, {ATTACH, 8}, {DETACH, 8}, {MARK_FILE, 8}, {STRAY, 4},
      {STAGED, 3}, {KILL, 2}, {STRUCK, 3}, {DUMP_RESTORE, 1}, {HOSTILE_RESTORE, 1}, {REPAIR, 1}};
  int total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<Op> ops;
  for (size_t i = 0; i < count; ++i) {
    int pick = static_cast<int>(rng() % static_cast<uint32_t>(total));
    Kind kind = ADD;
    for (const auto& w : weights) {
      if (pick < w.second) {
        kind = w.first;
        break;
      }
      pick -= w.second;
    }
    ops.push_back({kind, static_cast<int>(rng() % NAMES.size()), static_cast<int>(rng() % 4000)});
  }
  return ops;
}

// A digest of every name, kind, mode and content under path; links by target.
void digest(const std::string& path, std::string* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  *out += path + " " + std::to_string(st.st_mode) + "\n";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) out->append(target, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    *out += std::to_string(std::hash<std::string>()(read_file(path))) + "\n";
  } else if (S_ISDIR(st.st_mode)) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) names.insert(e->d_name);
      closedir(d);
    }
    for (const std::string& name : names) {
      if (name != "." && name != "..") digest(path + "/" + name, out);
    }
  }
}

class ModelStressTest : public SandboxTest {
 protected:
  struct Model {
    std::set<std::string> users;
    std::set<std::string> held;
    std::map<std::string, std::string> marks;  // directory -> its learned words
    std::set<std::string> strays;              // directories made by hand, no user's
  };

  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    ASSERT_TRUE(path_exists(tool::PROGRAM)) << "build the vimumngctl target first";
    sandbox::install_fixture_tree();
    ASSERT_TRUE(make_dirs(STORED + "/plain", 0755));
    ASSERT_EQ(symlink("/var/opt/vimuzo", (STORED + "/v").c_str()), 0);
    ASSERT_EQ(symlink(USERS.c_str(), (STORED + "/u").c_str()), 0);
    ASSERT_TRUE(write_file(STORED + "/plain/keep", "not the service's", 0644));
    outside_ = outside();
  }

  // Everything the service must never change: the installed files, the
  // links root made and what lies beside them, the database's neighbours.
  std::string outside() {
    std::string out;
    digest("/opt/vimuzo", &out);
    digest(STORED, &out);
    if (DIR* d = opendir((SYSTEM + "/").c_str())) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "vimuuser", 8) != 0) out += e->d_name + std::string("\n");
      }
      closedir(d);
    }
    return out;
  }

  // Back to an empty register with a serving daemon.
  void reset() {
    sandbox::stop_daemon();
    remove_tree(USERS);
    for (const char* file : {"/vimuuserinfo.dat", "/vimuuserpathinfo.dat", "/vimuuserinfo.dat.journal"}) {
      unlink((SYSTEM + file).c_str());
    }
    model_ = Model();
    sandbox::start_serving();
  }

  Bytes ask(int code, const std::string& tail) { return exchange(frame(code, getpid(), tail), SOCKET, 5000); }

  void restart(bool kill) {
    // Registrations are the clients', and go with the daemon.
    for (const std::string& name : model_.held) ask(REQ_DETACH_USER, std::string(4, '\0') + z(name));
    model_.held.clear();
    if (kill) {
      sandbox::kill_daemon();
    } else {
      sandbox::stop_daemon();
    }
  }
  void start() { sandbox::start_serving(); }

  // An add or delete struck by a kill while in flight: the model takes the
  // outcome the register shows, which must be one of the two.
  std::string struck(const Op& op) {
    const std::string& name = NAMES[op.name];
    bool adding = op.arg % 2 == 0;
    if (!adding && model_.held.count(name)) return "";
    restart(false);
    start();
    pid_t child = fork();
    if (child == 0) {
      exchange(adding ? frame(REQ_ADD_USER, getpid(), z(name) + z("")) : frame(REQ_DELETE_USER, getpid(), z(name)),
               SOCKET, 5000);
      _exit(0);
    }
    timespec wait{0, (op.arg % 3000) * 1000L};
    nanosleep(&wait, nullptr);
    sandbox::kill_daemon();
    waitpid(child, nullptr, 0);
    start();
    bool present = listed().count(printable(name)) != 0;
    bool was = model_.users.count(name) != 0;
    if (present != was && present != adding) return "a struck change of " + printable(name) + " went the wrong way";
    if (present) {
      model_.users.insert(name);
      model_.strays.erase(dir_of(name));
    } else if (was) {
      model_.users.erase(name);
      model_.marks.erase(dir_of(name));
    }
    return "";
  }

  std::set<std::string> listed() {
    std::set<std::string> names;
    std::string out = tool::run({"list"}).out;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      names.insert(out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  // The one user whose default directory is dir, other than name, or "".
  std::string sharer(const std::string& name) {
    for (const std::string& user : model_.users) {
      if (user != name && dir_of(user) == dir_of(name)) return user;
    }
    return "";
  }

  std::string expect_result(const char* what, const std::string& name, int32_t got, int32_t want) {
    if (got == want) return "";
    return std::string(what) + " of " + printable(name) + " gave " + name_of(got) + ", the model " + name_of(want);
  }

  // One step, then the model and the system compared; "" when they agree.
  std::string step(const Op& op) {
    const std::string& name = NAMES[op.name];
    const std::string dir = dir_of(name);
    const bool known = model_.users.count(name) != 0;
    std::string failed;
    switch (op.kind) {
      case ADD: {
        int32_t want = known || !sharer(name).empty() ? MNG_ERR_EXISTS : MNG_OK;
        failed = expect_result("add", name, result_of(ask(REQ_ADD_USER, z(name) + z(""))), want);
        if (want == MNG_OK) {
          model_.users.insert(name);
          model_.strays.erase(dir);
        }
        break;
      }
      case DELETE: {
        int32_t want = !known ? MNG_ERR_NOUSER : model_.held.count(name) ? MNG_ERR_BUSY : MNG_OK;
        failed = expect_result("delete", name, result_of(ask(REQ_DELETE_USER, z(name))), want);
        if (want == MNG_OK) {
          model_.users.erase(name);
          model_.marks.erase(dir);
        }
        break;
      }
      case PREPARE: {
        // A directory the settings file cannot name is refused a new one
        // (MNG_ERR_DIRNAME, pinned by its own test): its file stays.
        if (known && op.arg % 2 == 0 && settings_can_name(dir.c_str())) unlink((dir + SETTINGS).c_str());
        failed = expect_result("prepare", name, result_of(ask(REQ_PREPARE_USER, z(name))),
                               known ? MNG_OK : MNG_ERR_NOUSER);
        if (failed.empty() && known && !path_exists(dir + SETTINGS)) failed = "prepare left no settings file";
        break;
      }
      case ATTACH:
        if (model_.held.count(name)) break;
        failed = expect_result("attach", name, result_of(ask(REQ_ATTACH_USER, std::string(5, '\0') + z(name))),
                               known ? MNG_OK : MNG_ERR_NOUSER);
        if (known) model_.held.insert(name);
        break;
      case DETACH:
        if (!model_.held.count(name)) break;
        failed = expect_result("detach", name, result_of(ask(REQ_DETACH_USER, std::string(4, '\0') + z(name))),
                               MNG_OK);
        model_.held.erase(name);
        break;
      case MARK_FILE:
        if (known) {
          model_.marks[dir] = "words " + std::to_string(op.arg);
          write_file(dir + MARK, model_.marks[dir], 0600);
        }
        break;
      case STRAY:
        if (!known && sharer(name).empty() && !path_exists(dir)) {
          make_dirs(dir, 0700);
          model_.marks[dir] = "left by hand " + std::to_string(op.arg);
          write_file(dir + MARK, model_.marks[dir], 0600);
          model_.strays.insert(dir);
        }
        break;
      case STAGED: {
        const std::string staged =
            std::string(op.arg % 2 ? ".vimu-add.0." : ".vimu-del.0.") + encoded(name);
        const std::string path = USERS_DIR_PATH + staged + "/";
        // A directory made by hand under a staging name is no leftover of
        // the service's: start-up keeps it, repair takes it as a stray.
        bool owned = false;
        for (const std::string& user : model_.users) owned = owned || dir_of(user) == path;
        if (!owned && !path_exists(path) && staged.size() <= 255) {
          make_dirs(path, 0700);
          model_.marks[path] = "staged " + std::to_string(op.arg);
          write_file(path + MARK, model_.marks[path], 0600);
          model_.strays.insert(path);
        }
        break;
      }
      case KILL:
        restart(true);
        start();
        break;
      case STRUCK:
        failed = struck(op);
        break;
      case DUMP_RESTORE:
      case HOSTILE_RESTORE: {
        restart(false);
        const std::string dump = "/run/vimu-stress.dump";
        tool::run({"dump", dump});
        if (op.kind == HOSTILE_RESTORE) {
          // A user whose stored directory leads where no user's may.
          const std::string hostile[] = {STORED + "/v/system/", STORED + "/v/", "/run/vimuserver/",
                                         STORED + "/u/" + encoded(NAMES[op.arg % NAMES.size()]) + "/sub/"};
          std::string text = read_file(dump);
          size_t end = text.rfind("# end: ");
          int count = atoi(text.c_str() + end + 7);
          text = text.substr(0, end) + "hostile\t" + hostile[op.arg % 4] + "\n# end: " + std::to_string(count + 1) +
                 " user" + (count + 1 == 1 ? "" : "s") + "\n";
          write_file(dump, text, 0600);
          if (tool::run({"restore", dump}).status == 0) failed = "restore took " + hostile[op.arg % 4];
        } else {
          tool::Run restored = tool::run({"restore", dump});
          if (restored.status != 0) failed = "restore of a dump failed: " + restored.err;
        }
        start();
        break;
      }
      case REPAIR: {
        restart(false);
        tool::Run repaired = tool::run({"repair", "--remove-stray-dirs"});
        if (repaired.status != 0) failed = "repair failed: " + repaired.err;
        // Every directory of no user goes, those under staging names too.
        for (const std::string& stray : model_.strays) model_.marks.erase(stray);
        model_.strays.clear();
        start();
        break;
      }
    }
    return failed.empty() ? agree() : failed;
  }

  // The register, each directory and what lies outside them, as the model says.
  std::string agree() {
    std::set<std::string> want;
    for (const std::string& user : model_.users) want.insert(printable(user));
    if (listed() != want) return "the register differs from the model";
    std::set<std::string> entries;
    if (DIR* d = opendir(USERS.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.insert(USERS_DIR_PATH + e->d_name + "/");
      }
      closedir(d);
    }
    std::set<std::string> dirs(model_.strays.begin(), model_.strays.end());
    for (const std::string& user : model_.users) {
      dirs.insert(dir_of(user));
      if (!path_exists(dir_of(user) + SETTINGS)) return "user " + printable(user) + " has no settings file";
    }
    if (entries != dirs) {
      std::string extra;
      for (const std::string& entry : entries) {
        if (!dirs.count(entry)) extra += " +" + printable(entry);
      }
      for (const std::string& dir : dirs) {
        if (!entries.count(dir)) extra += " -" + printable(dir);
      }
      return "the users' directory differs from the model:" + extra;
    }
    for (const auto& mark : model_.marks) {
      if (read_file(mark.first + MARK) != mark.second) return "the learned words in " + printable(mark.first) + " changed";
    }
    if (outside() != outside_) return "something outside the users' directories changed";
    return "";
  }

  // Runs ops from an empty register; the first disagreement and its step.
  std::string run(const std::vector<Op>& ops, size_t* at) {
    reset();
    for (*at = 0; *at < ops.size(); ++*at) {
      std::string failed = step(ops[*at]);
      if (!failed.empty()) return failed;
    }
    return "";
  }

  // The shortest sequence found that still fails, one step dropped at a time.
  std::vector<Op> shrink(std::vector<Op> ops) {
    size_t at = 0;
    size_t tries = 0;
    timespec began, now;
    clock_gettime(CLOCK_MONOTONIC, &began);
    for (size_t i = 0; i < ops.size() && tries < SHRINK_ROUNDS_MAX;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - began.tv_sec > SHRINK_SECONDS_MAX) break;
      std::vector<Op> fewer;
      for (size_t k = 0; k < ops.size(); ++k) {
        if (k != i) fewer.push_back(ops[k]);
      }
      ++tries;
      if (!run(fewer, &at).empty()) {
        ops = fewer;
      } else {
        ++i;
      }
    }
    return ops;
  }

  // Runs the seed's sequences for seconds; a failure shrunk and printed.
  void run_seed(uint32_t seed, int seconds) {
    timespec start_ts;
    clock_gettime(CLOCK_MONOTONIC, &start_ts);
    std::mt19937 rng(seed);
    size_t steps = 0, sequences = 0;
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start_ts.tv_sec >= seconds) break;
      std::vector<Op> ops = generate(rng(), 60);
      size_t at = 0;
      std::string failed = run(ops, &at);
      ++sequences;
      steps += at;
      if (!failed.empty()) {
        ops.resize(at + 1);
        std::vector<Op> shortest = shrink(ops);
        ADD_FAILURE() << "seed " << seed << ": " << failed << "\nshortest failing sequence (add it to REGRESSIONS):\n  \""
                      << text_of(shortest) << "\"";
        return;
      }
    }
    std::printf("seed %u: %zu sequences, %zu steps, all agreeing with the model\n", seed, sequences, steps);
  }

  Model model_;
  std::string outside_;
};

int seconds_per_seed() {
  const char* asked = getenv("VIMU_STRESS_SECONDS");
  int n = asked != nullptr ? atoi(asked) : 0;
  return n > 0 && n <= 24 * 3600 ? n : SECONDS_PER_SEED;
}

TEST_F(ModelStressTest, TheSystemAgreesWithItsModelAfterEveryStep) {
  if (stopped()) return;
  if (const char* replay = getenv("VIMU_STRESS_REPLAY")) {
    size_t at = 0;
    EXPECT_EQ(run(parse(replay), &at), "") << "at step " << at;
    return;
  }
  for (const std::string& text : REGRESSIONS) {
    size_t at = 0;
    std::string failed = run(parse(text), &at);
    EXPECT_EQ(failed, "") << "regression \"" << text << "\" at step " << at;
  }
  run_seed(FIXED_SEED, seconds_per_seed());
  const char* asked = getenv("VIMU_STRESS_SEED");
  uint32_t fresh = asked != nullptr ? static_cast<uint32_t>(strtoul(asked, nullptr, 10))
                                    : static_cast<uint32_t>(std::random_device()());
  std::printf("fresh seed %u (VIMU_STRESS_SEED=%u replays it)\n", fresh, fresh);
  run_seed(fresh, seconds_per_seed());
}

}  // namespace
