// Hostile input against the real daemon: any byte a client can send, and
// anything a user can plant in the directory the user owns. After every
// attack the daemon still serves, its replies are whole frames of at most
// 2048 bytes, and nothing outside the users' directories has changed: no
// file created, written, truncated, chmod'ed or chown'ed through a link.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "tests/userdir/userdir_fixture.h"
#include "vimu/protocol.h"

namespace {

const std::string RUN_DIR = "/var/run/vimuserver";
const std::string SOCKET = RUN_DIR + "/vimuusermanagedaemon";
const std::string PID_LIST = RUN_DIR + "/vimulibprocs.dat";
const std::string SYSTEM_DIR = "/var/opt/vimuzo/system";
const std::string USERINFO = SYSTEM_DIR + "/vimuuserinfo.dat";
const std::string PATHINFO = SYSTEM_DIR + "/vimuuserpathinfo.dat";
const std::string USERS_DIR = "/var/opt/vimuzo/users";
const std::string USERS = USERS_DIR + "/";
const std::string ORIGINAL = "/opt/vimuzo/share/original/";
const std::string VICTIMS = "/var/opt/victims";
const std::string VICTIM_FILE = VICTIMS + "/file";
const std::string VICTIM_DIR = VICTIMS + "/dir";
const std::string DAEMON_CWD = "/var/opt/daemon-cwd";

constexpr uid_t TARO_UID = 1234;
constexpr gid_t TARO_GID = 1235;
constexpr uid_t VICTIM_OWNER = 4321;  // neither root, nor a user, nor nobody

const char* const ORIGINALS[] = {"a,kana.sty", "roman.sty", "standard.sty",
                                 "user.dic",   "user2.dic", "vimuzo.aen"};
const char* const SYSTEM_DICTIONARIES[] = {"main.dic", "place.dic"};

std::string le32(int32_t v) {
  unsigned char b[4];
  put_le32(v, b);
  return std::string(reinterpret_cast<char*>(b), 4);
}

int32_t result_of(const Bytes& reply) { return le32_at(reply, 1); }

Bytes add(const std::string& name) {
  return ::exchange(frame(REQ_ADD_USER, getpid(), z(name) + z("")), SOCKET);
}
Bytes del(const std::string& name) {
  return ::exchange(frame(REQ_DELETE_USER, getpid(), z(name)), SOCKET);
}
Bytes prepare(const std::string& name) {
  return ::exchange(frame(REQ_PREPARE_USER, getpid(), z(name)), SOCKET);
}
Bytes attach(const std::string& name) {
  return ::exchange(frame(REQ_ATTACH_USER, getpid(), std::string(5, '\0') + z(name)), SOCKET);
}
Bytes detach(const std::string& name) {
  return ::exchange(frame(REQ_DETACH_USER, getpid(), std::string(4, '\0') + z(name)), SOCKET);
}

// The fields after the result of each reply: 'i' an integer, 's' a string.
const char* reply_fields(int code) {
  switch (code) {
    case REQ_GET_SERVER_DIR: return "s";
    case REQ_GET_SERVER_INFO: return "iis";
    case REQ_ATTACH_USER: return "is";
    case REQ_DETACH_USER: return "";
    case REQ_ADD_USER: return "ss";
    case REQ_DELETE_USER: return "s";
    case REQ_PREPARE_USER: return "ss";
    default: return nullptr;
  }
}

// Empty when reply is one whole reply frame to a request of code: at most
// MSG_MAX bytes, the right reply code, every field present and nothing after.
std::string frame_fault(const Bytes& reply, int code) {
  if (reply.size() > static_cast<size_t>(MSG_MAX)) return "longer than 2048 bytes";
  const char* fields = reply_fields(code);
  if (fields == nullptr) return "a reply to a code without handler";
  if (reply.size() < 5) return "shorter than its result";
  if (reply[0] != code + REPLY_CODE_OFFSET) return "wrong reply code " + std::to_string(reply[0]);
  size_t at = 5;
  for (const char* f = fields; *f != '\0'; ++f) {
    if (*f == 'i') {
      if (at + 4 > reply.size()) return "an integer cut off";
      at += 4;
      continue;
    }
    const void* nul =
        at < reply.size() ? memchr(reply.data() + at, '\0', reply.size() - at) : nullptr;
    if (nul == nullptr) return "a string field missing or without its NUL";
    at = static_cast<size_t>(static_cast<const unsigned char*>(nul) - reply.data()) + 1;
  }
  if (at != reply.size()) return "bytes after the last field";
  return "";
}

// Where the string fields of each handled request start; 0: right after
// the previous one.
const std::map<int, std::vector<size_t>> REQUEST_STRINGS = {
    {REQ_GET_SERVER_DIR, {}}, {REQ_GET_SERVER_INFO, {}}, {REQ_ATTACH_USER, {10}},
    {REQ_DETACH_USER, {9}},   {REQ_ADD_USER, {5, 0}},    {REQ_DELETE_USER, {5}},
    {REQ_PREPARE_USER, {5}}};

// True when the first MSG_MAX bytes of request hold its pid and every
// string field with its NUL: a request that must be answered.
bool well_formed(const Bytes& request, const std::vector<size_t>& starts) {
  size_t received = std::min<size_t>(request.size(), MSG_MAX);
  if (received < 5) return false;
  size_t at = 0;
  for (size_t start : starts) {
    if (start != 0) at = start;
    if (at >= received) return false;
    const void* nul = memchr(request.data() + at, '\0', received - at);
    if (nul == nullptr) return false;
    at = static_cast<size_t>(static_cast<const unsigned char*>(nul) - request.data()) + 1;
  }
  return true;
}

bool serves() {
  Bytes reply = ::exchange(frame(REQ_GET_SERVER_INFO, getpid()), SOCKET, 5000);
  return frame_fault(reply, REQ_GET_SERVER_INFO).empty() && result_of(reply) == MNG_OK;
}

// Files the daemon rewrites in place as part of its work: only their kind,
// mode and owner must stay.
bool rewritten_by_daemon(const std::string& path) {
  const std::string pid_list = "/vimuserver/vimulibprocs.dat";  // under /run or /var/run
  return path == USERINFO || path == USERINFO + ".journal" ||
         (path.size() >= pid_list.size() &&
          path.compare(path.size() - pid_list.size(), pid_list.size(), pid_list) == 0);
}

using Tree = std::map<std::string, std::string>;

void walk(const std::string& path, Tree* tree) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid);
  if (!rewritten_by_daemon(path)) {
    what += " inode " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) what += " [" + read_file(path) + "]";
    if (S_ISLNK(st.st_mode)) what += " -> " + link_contents(path);
  }
  (*tree)[path] = what;
  // The users' directories are theirs; what lands there is checked by name.
  if (!S_ISDIR(st.st_mode) || path == USERS_DIR) return;
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  for (const std::string& name : names) walk(path + "/" + name, tree);
}

// Everything of the sandbox outside the users' directories.
Tree outside_users() {
  Tree tree;
  for (const char* root : {"/run", "/var/run", "/var/opt", "/opt"}) walk(root, &tree);
  return tree;
}

// The paths whose state differs between two trees, for the failure message.
std::string changes(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out += "removed " + path + "\n";
    else if (it->second != what)
      out += "changed " + path + ": " + what + " / " + it->second + "\n";
  }
  for (const auto& [path, what] : after) {
    if (before.count(path) == 0) out += "created " + path + "\n";
  }
  return out;
}

enum class Plant { LINK_TO_FILE, LINK_TO_DIR, HARD_LINK, FIFO, DANGLING_LINK };

const Plant ALL_PLANTS[] = {Plant::LINK_TO_FILE, Plant::LINK_TO_DIR, Plant::HARD_LINK, Plant::FIFO,
                            Plant::DANGLING_LINK};

const char* plant_name(Plant plant) {
  switch (plant) {
    case Plant::LINK_TO_FILE: return "link-to-file";
    case Plant::LINK_TO_DIR: return "link-to-dir";
    case Plant::HARD_LINK: return "hard-link";
    case Plant::FIFO: return "fifo";
    case Plant::DANGLING_LINK: return "dangling-link";
  }
  return "?";
}

// Puts the planted entry at path as the user would make it.
bool plant_at(const std::string& path, Plant plant) {
  unlink(path.c_str());
  int rc = -1;
  switch (plant) {
    case Plant::LINK_TO_FILE: rc = symlink(VICTIM_FILE.c_str(), path.c_str()); break;
    case Plant::LINK_TO_DIR: rc = symlink(VICTIM_DIR.c_str(), path.c_str()); break;
    case Plant::HARD_LINK: rc = link(VICTIM_FILE.c_str(), path.c_str()); break;
    case Plant::FIFO: rc = mkfifo(path.c_str(), 0666); break;
    case Plant::DANGLING_LINK: rc = symlink((VICTIM_DIR + "/made").c_str(), path.c_str()); break;
  }
  if (rc == 0 && sandbox::real_root() && plant != Plant::HARD_LINK) {
    (void)!lchown(path.c_str(), TARO_UID, TARO_GID);
  }
  return rc == 0;
}

// Writes a database of one user, name, whose directory is stored as dir.
bool store_user(const std::string& name, const std::string& dir) {
  PathInfoFileBuilder paths;
  paths.add(dir);
  return write_file(PATHINFO, paths.build(), 0600) &&
         write_file(USERINFO, UserInfoFileBuilder().add(name, paths.position(dir)).build(), 0600);
}

// True when path is a file of the daemon's own making: regular, with one
// link and mode 0600, not an entry planted there.
bool own_private_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_mode & 07777) == 0600;
}

class SecurityTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    if (sandbox::real_root()) {
      sandbox::set_accounts(
          "root:x:0:0::/root:/bin/sh\ntaro:x:1234:1235::/home/taro:/bin/sh\n"
          "nobody:x:65534:65534::/nonexistent:/bin/false\n",
          "root:x:0:\ntaro:x:1235:\nnogroup:x:65534:\n");
    }
    // Victims on the users' file system, so that hard links can reach them.
    ASSERT_TRUE(make_dirs(VICTIM_DIR));
    ASSERT_TRUE(write_file(VICTIM_FILE, "not the daemon's to change\n", 0640));
    ASSERT_TRUE(write_file(VICTIM_DIR + "/a", "a\n", 0600));
    ASSERT_TRUE(write_file(VICTIM_DIR + "/b", "b\n", 0644));
    if (sandbox::real_root()) {
      for (const std::string& p : {VICTIM_FILE, VICTIM_DIR, VICTIM_DIR + "/a", VICTIM_DIR + "/b"}) {
        ASSERT_EQ(chown(p.c_str(), VICTIM_OWNER, VICTIM_OWNER), 0) << p;
      }
    }
    // A daemon that wrote through a relative path would write here.
    ASSERT_TRUE(make_dirs(DAEMON_CWD));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(DAEMON_CWD.c_str()), 0);
    sandbox::start_serving();
    ASSERT_EQ(chdir(cwd), 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(serves());
    // From here on the pid list, the journal and users/ exist, so a
    // snapshot taken now changes only where an attack got through.
    add_user("warm-up");
    ASSERT_EQ(result_of(del("warm-up")), MNG_OK);
  }

  // Adds name and fails the test unless that works.
  void add_user(const std::string& name) {
    Bytes reply = add(name);
    ASSERT_EQ(as_string(reply), "a" + le32(MNG_OK) + z(name) + z("")) << name;
  }
};

// Every request code, cut at every length up to past its fixed fields and
// filled with bytes of every kind; then the longest requests and more.
TEST_F(SecurityTest, ArbitraryRequestBytesGetWholeRepliesOrNone) {
  const int handled[] = {REQ_GET_SERVER_DIR, REQ_GET_SERVER_INFO, REQ_ATTACH_USER, REQ_DETACH_USER,
                         REQ_ADD_USER,       REQ_DELETE_USER,     REQ_PREPARE_USER};
  const int unhandled[] = {0, 1, 2, 5, 6, 9, 32, 36, 37, 39, 64, 67, 97, 127, 128, 200, 255};
  std::vector<int> codes(std::begin(handled), std::end(handled));
  codes.insert(codes.end(), std::begin(unhandled), std::end(unhandled));

  std::vector<std::string> fills = {std::string(1, '\0'),    "\xFF", "x",
                                    std::string("../\0", 4), "/",    "%2f"};
  std::mt19937 random(20240611);
  for (int i = 0; i < 3; ++i) {
    std::string noise(64, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    fills.push_back(noise);
  }
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 16; ++n) lengths.push_back(n);
  for (size_t n : {64u, 255u, 2047u, 2048u, 3000u}) lengths.push_back(n);

  Tree before = outside_users();
  for (int code : codes) {
    for (const std::string& fill : fills) {
      for (size_t length : lengths) {
        Bytes request(length);
        request[0] = static_cast<unsigned char>(code);
        for (size_t i = 1; i < length; ++i)
          request[i] = static_cast<unsigned char>(fill[i % fill.size()]);
        std::string what = "code " + std::to_string(code) + ", " + std::to_string(length) +
                           " bytes of fill " + std::to_string(&fill - fills.data());

        Bytes reply = ::exchange(request, SOCKET, 5000);
        auto layout = REQUEST_STRINGS.find(code);
        if (layout == REQUEST_STRINGS.end()) {
          EXPECT_TRUE(reply.empty()) << what;
        } else if (well_formed(request, layout->second)) {
          EXPECT_EQ(frame_fault(reply, code), "") << what;
        } else if (code == REQ_ATTACH_USER) {
          EXPECT_TRUE(reply.empty()) << what;
        } else if (!reply.empty()) {
          EXPECT_EQ(frame_fault(reply, code), "") << what;
        }
        ASSERT_TRUE(serves()) << "after " << what;
      }
    }
    ASSERT_EQ(changes(before, outside_users()), "") << "after code " << code;
  }
}

TEST_F(SecurityTest, MalformedRequestsGetTheRepliesTheProtocolGives) {
  const std::string request_error = le32(MNG_ERR_REQUEST);
  struct Case {
    const char* what;
    int code;
    std::string tail;
    std::string reply;  // exact bytes; empty: no reply at all
  };
  const Case cases[] = {
      {"add of an empty name", REQ_ADD_USER, z("") + z("/d/"),
       "a" + request_error + z("") + z("/d/")},
      {"delete of an empty name", REQ_DELETE_USER, z(""), "b" + request_error + z("")},
      {"prepare of an empty name", REQ_PREPARE_USER, z(""), "c" + request_error + z("") + z("")},
      {"detach of an empty name", REQ_DETACH_USER, std::string(4, '\0') + z(""),
       "H" + le32(MNG_OK)},
      {"attach of a name without its NUL", REQ_ATTACH_USER, std::string(5, '\0') + "taro", ""},
      {"attach with no name at all", REQ_ATTACH_USER, std::string(5, '\0'), ""},
      {"attach of a name cut at 2048 bytes", REQ_ATTACH_USER,
       std::string(5, '\0') + z(std::string(2100, 'n')), ""},
      {"add of a name without its NUL", REQ_ADD_USER, "taro", ""},
  };
  for (const Case& c : cases) {
    Bytes reply = ::exchange(frame(c.code, getpid(), c.tail), SOCKET);
    EXPECT_EQ(as_string(reply), c.reply) << c.what;
    ASSERT_TRUE(serves()) << c.what;
  }
  EXPECT_EQ(list_dir(USERS_DIR), "");
}

// The longest names each request can carry: the request is exactly 2048
// bytes, and the reply still holds every field within its 2048.
TEST_F(SecurityTest, LongestNamesGetWholeReplies) {
  struct Case {
    int code;
    std::string tail;
    ResultCode result;
  };
  const std::string longest_add(2041, 'a');      // 5 + name + NUL + empty directory string
  const std::string add_without_dir(2042, 'b');  // the directory string left out
  const std::string longest(2042, 'c');          // 5 + name + NUL
  const Case cases[] = {
      {REQ_ADD_USER, z(longest_add) + z(""), MNG_ERR_DIR},
      {REQ_ADD_USER, z(add_without_dir), MNG_ERR_REQUEST},
      {REQ_DELETE_USER, z(longest), MNG_ERR_NOUSER},
      {REQ_PREPARE_USER, z(longest), MNG_ERR_NOUSER},
      {REQ_ATTACH_USER, std::string(5, '\0') + z(std::string(2037, 'd')), MNG_ERR_NOUSER},
      {REQ_DETACH_USER, std::string(4, '\0') + z(std::string(2038, 'e')), MNG_OK},
  };
  for (const Case& c : cases) {
    Bytes request = frame(c.code, getpid(), c.tail);
    ASSERT_EQ(request.size(), 2048u);
    Bytes reply = ::exchange(request, SOCKET);
    EXPECT_EQ(frame_fault(reply, c.code), "")
        << "code " << c.code << ", " << reply.size() << " bytes";
    EXPECT_EQ(result_of(reply), c.result) << "code " << c.code;
    ASSERT_TRUE(serves());
  }
  EXPECT_EQ(list_dir(USERS_DIR), "");
}

// Names that would reach outside users/, or onto users/ itself, if they
// were used as paths: each lives in one directory of its own inside
// users/, and adding, preparing and deleting it leaves a bystander alone.
TEST_F(SecurityTest, HostileNamesStayInTheirOwnDirectory) {
  std::string high_bytes;
  for (int b = 0x80; b <= 0xFF; ++b) high_bytes += static_cast<char>(b);
  std::string enc85;
  for (int i = 0; i < 85; ++i) enc85 += "%2f";
  struct Case {
    const char* what;
    std::string name;
    std::string dir_name;  // in users/, when the add succeeds
    ResultCode added;
  };
  const Case cases[] = {
      {"dot", ".", "%2e", MNG_OK},
      {"dot dot", "..", "%2e%2e", MNG_OK},
      {"slash", "/", "%2f", MNG_OK},
      {"encoded slash", "%2f", "%2f", MNG_OK},
      {"inner slash", "a/b", "a%2fb", MNG_OK},
      {"climbing path", "../../etc", "..%2f..%2fetc", MNG_OK},
      {"three dots", "...", "...", MNG_OK},
      {"bytes 0x80 to 0xFF", high_bytes, high_bytes, MNG_OK},
      {"slashes encoding to the longest file name", std::string(85, '/'), enc85, MNG_OK},
      {"slashes encoding past the longest file name", std::string(86, '/'), "", MNG_ERR_DIR},
      {"slashes encoding past a path buffer", std::string(2041, '/'), "", MNG_ERR_FILE},
      {"name of 2040 bytes", std::string(2040, 'n'), "", MNG_ERR_DIR},
  };
  add_user("taro");
  const std::string bystander = list_dir(USERS + "taro");
  const std::string bystander_settings = read_file(USERS + "taro/vimuzo.aen");
  Tree before = outside_users();

  for (const Case& c : cases) {
    Bytes added = add(c.name);
    EXPECT_EQ(as_string(added), "a" + le32(c.added) + z(c.name) + z("")) << c.what;
    if (c.added == MNG_OK) {
      const std::string dir = USERS + c.dir_name + "/";
      EXPECT_EQ(list_dir(USERS_DIR),
                std::string(c.dir_name < "taro" ? c.dir_name + " taro" : "taro " + c.dir_name))
          << c.what;
      EXPECT_EQ(path_mode(dir), 0700) << c.what;
      EXPECT_EQ(read_file(dir + "vimuzo.aen"), read_file(ORIGINAL + "vimuzo.aen")) << c.what;
      EXPECT_EQ(as_string(attach(c.name)),
                "G" + le32(MNG_OK) + le32(sandbox::daemon_pid()) + z(dir))
          << c.what;
      EXPECT_EQ(result_of(detach(c.name)), MNG_OK) << c.what;
      ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0) << c.what;
      if (c.name == high_bytes) {
        // A directory that is no text of the internal charset cannot be
        // written into the entries: refused, and nothing written.
        EXPECT_EQ(as_string(prepare(c.name)), "c" + le32(MNG_ERR_DIRNAME) + z(c.name) + z(dir)) << c.what;
        EXPECT_FALSE(path_exists(dir + "vimuzo.aen")) << c.what;
      } else {
        EXPECT_EQ(as_string(prepare(c.name)), "c" + le32(MNG_OK) + z(c.name) + z(dir)) << c.what;
        EXPECT_TRUE(own_private_file(dir + "vimuzo.aen")) << c.what;
        EXPECT_NE(read_file(dir + "vimuzo.aen").find("=" + dir + "user.dic\n"), std::string::npos)
            << c.what;
      }
      EXPECT_EQ(as_string(del(c.name)), "b" + le32(MNG_OK) + z(c.name)) << c.what;
    } else {
      if (c.name.size() <= 2037) {  // longer ones do not fit an attach request
        EXPECT_EQ(result_of(attach(c.name)), MNG_ERR_NOUSER) << c.what;
      }
      EXPECT_EQ(result_of(prepare(c.name)), MNG_ERR_NOUSER) << c.what;
      EXPECT_EQ(result_of(del(c.name)), MNG_ERR_NOUSER) << c.what;
    }
    EXPECT_EQ(list_dir(USERS_DIR), "taro") << c.what;
    EXPECT_EQ(list_dir(USERS + "taro"), bystander) << c.what;
    EXPECT_EQ(read_file(USERS + "taro/vimuzo.aen"), bystander_settings) << c.what;
    EXPECT_EQ(changes(before, outside_users()), "") << c.what;
    ASSERT_TRUE(serves()) << c.what;
  }
}

// A directory left from before, where the user has planted entries at the
// names of every original and system dictionary: the add reuses it,
// replacing the entries at the originals' names by files of its own, and
// follows nothing and changes nothing outside it.
TEST_F(SecurityTest, AddIntoAPlantedDirectoryFollowsNothing) {
  Tree before = outside_users();
  for (Plant plant : ALL_PLANTS) {
    HangGuard guard;
    const std::string user = std::string("add-") + plant_name(plant);
    const std::string dir = USERS + user + "/";
    ASSERT_TRUE(make_dirs(dir, 0700));
    for (const char* name : ORIGINALS) ASSERT_TRUE(plant_at(dir + name, plant)) << name;
    for (const char* name : SYSTEM_DICTIONARIES) ASSERT_TRUE(plant_at(dir + name, plant)) << name;
    const std::string planted = list_dir(dir);

    EXPECT_EQ(as_string(add(user)), "a" + le32(MNG_OK) + z(user) + z("")) << user;
    EXPECT_EQ(changes(before, outside_users()), "") << user;
    EXPECT_EQ(list_dir(dir), planted) << user;
    for (const char* name : ORIGINALS) EXPECT_TRUE(own_private_file(dir + name)) << user << " " << name;
    ASSERT_TRUE(serves()) << user;
  }
}

// Entries planted where a relocation reads, copies or writes: the settings
// file itself, and a user dictionary and a style file it names.
TEST_F(SecurityTest, PrepareFollowsNoPlantedEntry) {
  struct Case {
    const char* entry;
    Plant plant;
  };
  std::vector<Case> cases;
  for (const char* entry : {"vimuzo.aen", "user.dic", "roman.sty"}) {
    for (Plant plant : ALL_PLANTS) cases.push_back({entry, plant});
  }
  Tree before = outside_users();
  int n = 0;
  for (const Case& c : cases) {
    HangGuard guard;
    const std::string user = "p" + std::to_string(n++);
    const std::string what = std::string(c.entry) + " as " + plant_name(c.plant);
    const std::string dir = USERS + user + "/";
    add_user(user);
    ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
    ASSERT_TRUE(plant_at(dir + c.entry, c.plant)) << what;

    EXPECT_EQ(as_string(prepare(user)), "c" + le32(MNG_OK) + z(user) + z(dir)) << what;
    EXPECT_EQ(changes(before, outside_users()), "") << what;
    EXPECT_EQ(list_dir(dir).find(".vimu-tmp."), std::string::npos) << what;
    // A hard link is a readable settings file: present, so left as it is.
    bool left_alone = std::string(c.entry) == "vimuzo.aen" && c.plant == Plant::HARD_LINK;
    if (!left_alone) {
      EXPECT_TRUE(own_private_file(dir + "vimuzo.aen")) << what;
      EXPECT_NE(read_file(dir + "vimuzo.aen").find("=" + dir + "user.dic\n"), std::string::npos)
          << what;
    }
    // A dangling link is an absent file: replaced by a copy of the original.
    if (c.plant == Plant::DANGLING_LINK &&
        (std::string(c.entry) == "user.dic" || std::string(c.entry) == "roman.sty")) {
      EXPECT_TRUE(own_private_file(dir + c.entry)) << what;
      EXPECT_EQ(read_file(dir + c.entry), read_file(ORIGINAL + c.entry)) << what;
    }
    ASSERT_TRUE(serves()) << what;
  }
}

// A user who keeps swapping entries in for every name a prepare touches (a
// sparse file of 1 GiB, a link to a victim, a FIFO, nothing) costs each
// prepare no more than a bounded wait: the daemon never reads back what it
// wrote into the directory, so nothing the user puts there is read at all.
TEST_F(SecurityTest, SwappingEntriesDuringPrepareStallsNothing) {
  const std::string user = "swapper";
  const std::string dir = USERS + user + "/";
  add_user(user);
  Tree before = outside_users();
  const std::vector<std::string> names = {"vimuzo.aen", "user.dic", "user2.dic",
                                          "roman.sty", "a,kana.sty", "standard.sty", "main.dic",
                                          "place.dic"};
  pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const std::string staged = dir + ".staged";
    for (unsigned round = 0;; ++round) {
      for (const std::string& name : names) {
        const std::string path = dir + name;
        switch ((round + name.size()) % 4) {
          case 0: {
            int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0 && ftruncate(fd, off_t{1} << 30) == 0) rename(staged.c_str(), path.c_str());
            if (fd >= 0) close(fd);
            break;
          }
          case 1: plant_at(path, Plant::LINK_TO_FILE); break;
          case 2: plant_at(path, Plant::FIFO); break;
          default: unlink(path.c_str());
        }
      }
    }
  }
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    unlink((dir + "vimuzo.aen").c_str());
    // A stalled prepare would outlast the wait and give no reply.
    Bytes reply = ::exchange(frame(REQ_PREPARE_USER, getpid(), z(user)), SOCKET, 5000);
    EXPECT_EQ(frame_fault(reply, REQ_PREPARE_USER), "") << "prepare " << i;
    answered += !reply.empty();
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(changes(before, outside_users()), "");
  ASSERT_TRUE(serves());
}

// The daemon's temporary files in a user directory are made under names a
// user can foresee; links planted at every one of them are never opened.
TEST_F(SecurityTest, PlantsAtTemporaryNamesAreNeverOpened) {
  const std::string temp_prefix = ".vimu-tmp." + std::to_string(sandbox::daemon_pid()) + ".";
  Tree before = outside_users();
  for (const char* user : {"fresh", "relocated"}) {
    HangGuard guard;
    const std::string dir = USERS + user + "/";
    if (std::string(user) == "relocated") {
      add_user(user);
      ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
    } else {
      ASSERT_TRUE(make_dirs(dir, 0700));
    }
    for (int n = 0; n < 1000; ++n) {
      ASSERT_TRUE(plant_at(dir + temp_prefix + std::to_string(n),
                           n % 2 ? Plant::LINK_TO_FILE : Plant::DANGLING_LINK));
    }
    Bytes reply = std::string(user) == "fresh" ? add(user) : prepare(user);
    EXPECT_FALSE(reply.empty()) << user;  // a refusal is the user's own loss
    EXPECT_EQ(changes(before, outside_users()), "") << user;
    ASSERT_TRUE(serves()) << user;
  }
}

// Removing a user removes the user's entries themselves, never what they
// point at, also through a subdirectory the user made.
TEST_F(SecurityTest, DeleteRemovesLinksNotTheirTargets) {
  struct Case {
    const char* user;
    bool nested;  // a subdirectory holding more links
  };
  Tree before = outside_users();
  for (const Case& c : {Case{"flat", false}, Case{"nested", true}}) {
    HangGuard guard;
    const std::string dir = USERS + c.user + "/";
    add_user(c.user);
    int i = 0;
    for (Plant plant : ALL_PLANTS)
      ASSERT_TRUE(plant_at(dir + "planted" + std::to_string(i++), plant));
    if (c.nested) {
      ASSERT_TRUE(make_dirs(dir + "sub", 0700));
      ASSERT_TRUE(plant_at(dir + "sub/dir", Plant::LINK_TO_DIR));
      ASSERT_TRUE(plant_at(dir + "sub/file", Plant::HARD_LINK));
    }
    EXPECT_EQ(as_string(del(c.user)), "b" + le32(MNG_OK) + z(c.user)) << c.user;
    EXPECT_EQ(changes(before, outside_users()), "") << c.user;
    EXPECT_EQ(result_of(attach(c.user)), MNG_ERR_NOUSER) << c.user;
    if (!c.nested) {
      EXPECT_FALSE(path_exists(dir)) << c.user;
    }
    ASSERT_TRUE(serves()) << c.user;
  }
}

// A directory stored for a user (from the path-info file) may lie under a
// directory the user owns, where the user can swap it for a link to any
// other directory: neither a prepare nor a delete may then work there.
TEST_F(SecurityTest, StoredDirectorySwappedForALinkIsNotFollowed) {
  const std::string home = "/var/opt/home/taro";
  const std::string stored = home + "/vimu/";
  ASSERT_TRUE(make_dirs(home, 0700));
  if (sandbox::real_root()) {
    ASSERT_EQ(chown(home.c_str(), TARO_UID, TARO_GID), 0);
  } else {
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);  // writable by others: just as much the user's
  }
  ASSERT_TRUE(store_user("taro", stored));
  ASSERT_EQ(symlink(VICTIM_DIR.c_str(), (home + "/vimu").c_str()), 0);
  // The link is the user's own to change; everything else must stay.
  auto outside_but_the_link = [&] {
    Tree tree = outside_users();
    tree.erase(home + "/vimu");
    return tree;
  };
  Tree before = outside_but_the_link();

  HangGuard guard;
  Bytes prepared = prepare("taro");
  EXPECT_EQ(frame_fault(prepared, REQ_PREPARE_USER), "");
  Tree prepared_tree = outside_but_the_link();
  EXPECT_EQ(changes(before, prepared_tree), "") << "prepare gave " << result_of(prepared);

  EXPECT_EQ(as_string(del("taro")), "b" + le32(MNG_OK) + z("taro"));
  EXPECT_EQ(changes(prepared_tree, outside_but_the_link()), "");
  ASSERT_TRUE(serves());
}

// The owner half of the link-trust rule: a directory of an ordinary user
// may hold a link the user planted even when no one else can write to it.
// A stored directory whose path passes through such a link, and an add
// that names it, leave the directory it points at alone.
TEST_F(SecurityTest, LinkInAUsersOwnDirectoryIsNotFollowed) {
  if (!sandbox::real_root()) {
    return sandbox::skip_or_fail("needs host root to give a directory to an account");
  }
  const std::string home = "/var/opt/home/taro";
  ASSERT_TRUE(make_dirs(home, 0755));
  ASSERT_EQ(chown(home.c_str(), TARO_UID, TARO_GID), 0);
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(symlink(VICTIMS.c_str(), (home + "/link").c_str()), 0);
  const std::string stored = home + "/link/dir/";  // the victims' directory, if followed
  ASSERT_TRUE(store_user("taro", stored));
  Tree before = outside_users();

  const struct {
    const char* what;
    int code;
    std::string tail;
  } cases[] = {
      {"add naming the directory", REQ_ADD_USER, z("jiro") + z(stored)},
      {"prepare", REQ_PREPARE_USER, z("taro")},
      {"delete", REQ_DELETE_USER, z("taro")},
  };
  for (const auto& c : cases) {
    HangGuard guard(c.what);
    Bytes reply = ::exchange(frame(c.code, getpid(), c.tail), SOCKET);
    EXPECT_EQ(frame_fault(reply, c.code), "") << c.what;
    EXPECT_EQ(changes(before, outside_users()), "") << c.what << " gave " << result_of(reply);
    ASSERT_TRUE(serves()) << c.what;
  }
}

TEST_F(SecurityTest, OnlyRootCanReachTheDaemonOrReadItsFiles) {
  struct Case {
    std::string path;
    mode_t type;
    int mode;
  };
  const Case cases[] = {{RUN_DIR, S_IFDIR, 0700},
                        {SOCKET, S_IFSOCK, 0700},
                        {RUN_DIR + "/pvimumngdaemonx.dat", S_IFREG, 0600},
                        {RUN_DIR + "/cvimumngdaemonx.dat", S_IFREG, 0600},
                        {PID_LIST, S_IFREG, 0600},
                        {USERINFO, S_IFREG, 0600}};
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode) << c.path;
    EXPECT_EQ(st.st_uid, 0u) << c.path;
  }
  // Nothing else the daemon keeps is open to anyone but root either (the
  // system directory itself is the installer's).
  for (const std::string& dir : {RUN_DIR, SYSTEM_DIR}) {
    Tree tree;
    walk(dir, &tree);
    tree.erase(SYSTEM_DIR);
    for (const auto& [path, what] : tree) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 077, 0u) << path;
      EXPECT_EQ(st.st_uid, 0u) << path;
    }
  }
}

TEST_F(SecurityTest, UserDirectoryIsPrivateToItsUser) {
  if (!sandbox::real_root()) return sandbox::skip_or_fail("needs host root to give files to an account");
  add_user("taro");
  const std::string dir = USERS + "taro/";
  ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
  ASSERT_EQ(unlink((dir + "user.dic").c_str()), 0);
  ASSERT_EQ(result_of(prepare("taro")), MNG_OK);
  struct Case {
    std::string path;
    int mode;
  };
  for (const Case& c : {Case{dir, 0700}, Case{dir + "vimuzo.aen", 0600},
                        Case{dir + "user.dic", 0600}, Case{dir + "roman.sty", 0600}}) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode) << c.path;
    EXPECT_EQ(st.st_uid, TARO_UID) << c.path;
    EXPECT_EQ(st.st_gid, TARO_GID) << c.path;
  }
  EXPECT_EQ(path_mode(USERS_DIR), 0700);  // 0755 under the mask of 077
}

}  // namespace
