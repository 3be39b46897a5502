// dump, restore and repair through vimumngctl, against the sandboxed daemon
// and damaged files, and the record each change leaves in the system log.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "tools/dump.h"
#include "userdb/header.h"

namespace {

using tool::has;

// The text stops before the pid, which differs from run to run, so the tests look for it inside a
// message instead of comparing whole lines.
const std::string RUNNING = "the daemon is running (pid ";

// Each test begins with a daemon already serving. A test that restores, repairs or writes the
// database file itself therefore runs stop first, unless the refusal is what it checks. Files the
// tool should read or write outside the database go in dir_, which is new for each test.
class ToolBackupTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before the setup goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    remove_tree(dir_);
    ServingTest::TearDown();
  }
  // Gives one name for each line that list prints. The names are sorted so that two calls can be
  // compared even if a restore puts the users in another order; a name listed twice would still
  // show, as duplicates are kept.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    std::string out = tool::run({"list"}).out;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      names.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(ToolBackupTest, DumpThenRestoreGivesTheSameUsersAndLeavesTheirDirectoriesAlone) {
  // The names are chosen for what a text dump can get wrong: a backslash, bytes that are not valid
  // UTF-8, and a tab, which is also what separates the fields of a dump line. The 100-byte name
  // does not fit one record, which holds 64 bytes of a name. The counts of 6 below depend on this
  // list.
  for (std::vector<std::string> add : {std::vector<std::string>{"add", "taro"}, {"add", "hanako"},
                                       {"add", "back\\slash"}, {"add", "--force", "\xff\xfe"}, {"add", "--force", "tab\tname"},
                                       {"add", std::string(100, 'L')}}) {
    ASSERT_EQ(tool::run(add).status, 0) << add.back();
  }
  const std::string learned = "/var/opt/vimuzo/users/taro/user.dic";
  ASSERT_TRUE(write_file(learned, "words taro taught it"));
  std::vector<std::string> before = listed();

  const std::string dump = dir_ + "/users.dump";
  tool::Run dumped = tool::run({"dump", dump});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.out, "dumped 6 users to " + dump + "\n");
  EXPECT_EQ(path_mode(dump), 0600);
  // Without a path the dump goes to standard output. 27 is the length of the format line without
  // its newline.
  EXPECT_EQ(tool::run({"dump"}).out.substr(0, 27), "# vimumngctl dump, format 1");

  tool::Run refused = tool::run({"restore", dump});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "vimumngctl: restore: " + RUNNING)) << refused.err;
  EXPECT_TRUE(has(refused.err, "): stop it first with 'vimumngctl stop'")) << refused.err;

  ASSERT_EQ(tool::run({"stop"}).status, 0);
  // These bytes are kept because they are compared twice: after the refused restore the file must
  // still hold them, and after the good one the backup must.
  const std::string damaged = read_file(USERINFO_FILE).substr(0, 3000);
  ASSERT_TRUE(write_file(USERINFO_FILE, damaged, 0600));
  std::string text = read_file(dump);
  // Cutting at the last "# end" leaves every user line whole, so the missing end line is the only
  // sign that the dump is short. Restore has to find that out before it writes anything.
  ASSERT_TRUE(write_file(dir_ + "/cut.dump", text.substr(0, text.rfind("# end"))));
  tool::Run cut = tool::run({"restore", dir_ + "/cut.dump"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(has(cut.err, "the dump has no end line (it is cut short); nothing was changed")) << cut.err;
  EXPECT_EQ(read_file(USERINFO_FILE), damaged);

  tool::Run restored = tool::run({"restore", dump});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(has(restored.out, "restored 6 users from " + dump + " into " + USERINFO_FILE +
                                    "; the old file is kept as " + USERINFO_FILE + ".before-restore-"))
      << restored.out;
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(tool::run({"check"}).out, "sound: 6 users, 0 free records\n");
  EXPECT_EQ(read_file(learned), "words taro taught it") << "user directories are left as they are";
  // "kept as " is 8 bytes long and the path after it runs to the end of the output, so only the
  // closing newline is left to take off.
  std::string backup = restored.out.substr(restored.out.find("kept as ") + 8);
  backup.pop_back();
  EXPECT_EQ(read_file(backup), damaged);

  ASSERT_EQ(tool::run({"start"}).status, 0);
  EXPECT_EQ(tool::run({"prepare", "taro"}).out, "/var/opt/vimuzo/users/taro/\n");
  // The daemon looks the user up by the bytes sent here, so this shows that a name which is not
  // UTF-8 came through dump and restore unchanged.
  EXPECT_EQ(tool::attach(getpid(), "\xff\xfe"), MNG_OK);
}

TEST_F(ToolBackupTest, EveryDumpTakenWhileTheDaemonAddsIsOneMomentOfTheRegister) {
  constexpr int USERS = 150;
  auto name = [](int i) {
    char text[16];
    snprintf(text, sizeof text, "u%03d", i);
    return std::string(text);
  };
  // Atomic because the adder thread clears it while the loop below reads it.
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    for (int i = 0; i < USERS; ++i) exchange(frame(REQ_ADD_USER, getpid(), z(name(i)) + z("")));
    adding = false;
  });
  int dumps = 0;
  // The second condition gives at least three dumps even when the adder finishes before the first
  // one is done.
  while (adding || dumps < 3) {
    tool::Run run = tool::run({"dump"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<DumpUser> users;
    std::string why;
    ASSERT_TRUE(parse_dump(run.out, &users, &why)) << why << "\n" << run.out;
    std::set<std::string> names;
    for (const auto& user : users) names.insert(user.name);
    // Adds come one after another: a consistent dump holds the first k.
    std::set<std::string> prefix;
    // Names are added in a known order, so their number alone tells which ones must be there. A
    // dump holding u000, u001 and u003 has three names, but the prefix of three is u000, u001,
    // u002, and the comparison fails.
    for (size_t i = 0; i < names.size(); ++i) prefix.insert(name(static_cast<int>(i)));
    ASSERT_EQ(names, prefix) << run.out;
    ++dumps;
  }
  adder.join();
  EXPECT_GE(dumps, 3);
}

TEST_F(ToolBackupTest, RepairSalvagesADamagedFileOnlyWhileNoDaemonServes) {
  tool::Run running = tool::run({"repair"});
  EXPECT_EQ(running.status, 1);
  EXPECT_TRUE(has(running.err, RUNNING)) << running.err;
  ASSERT_EQ(tool::run({"stop"}).status, 0);

  UserInfoFileBuilder builder;
  // Four records come of this: one each for the short names and two for the 70 bytes of x, 64 in
  // the record at 2208 and the other 6 in the one at 2288.
  std::string bytes = builder.add("taro").add("hanako").add(std::string(70, 'x')).build();
  // The link leads from the user back to itself, so a reader that simply followed the list would
  // never reach its end. Repair has to notice this and still keep both users.
  point(bytes, builder.position("taro"), NEXT_USER, builder.position("taro"));       // a cycle
  // With this link gone astray nothing leads to the long name's second record any more. One broken
  // link therefore gives two lost entries: the part of the name at 2208 and the unowned record at
  // 2288.
  point(bytes, builder.records(std::string(70, 'x'))[0], NEXT_CHUNK, 100000);        // a broken chain
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));

  // A dry run ends with status 0 although it finds entries that cannot be kept; the real run below
  // ends with 1 for the same file. Its counts have to add up: 4 records are 2 kept, 2 lost and 0
  // free.
  tool::Run dry = tool::run({"repair", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::string lost = "lost-and-found the part of a name '" + std::string(64, 'x') +
                           "' at 2208: record 2208 links on to 100000, which is no record\n";
  EXPECT_EQ(dry.out, "would keep 'hanako'\nwould keep 'taro'\nwould put in " + lost +
                         "would put in lost-and-found the record at 2288: no user and no free list holds it\n"
                         "dry run: 3 faults found; 2 users to keep, 2 entries for lost-and-found; 4 records: 2 in "
                         "kept users, 2 in lost-and-found, 0 on the free list; nothing was changed\n");
  EXPECT_EQ(read_file(USERINFO_FILE), bytes);

  // What it could not keep makes the repair fail, after it did what it
  // could; it is in the lost-and-found dump, which restore reads.
  tool::Run repaired = tool::run({"repair"});
  EXPECT_EQ(repaired.status, 1) << repaired.err;
  EXPECT_TRUE(has(repaired.out, "kept 'hanako'\nkept 'taro'\nput in " + lost)) << repaired.out;
  const std::string lost_file = std::string(USERINFO_FILE) + ".lost-and-found-";
  EXPECT_TRUE(has(repaired.out, "repaired " + std::string(USERINFO_FILE) + ": 2 users kept, 2 entries to " +
                                    lost_file))
      << repaired.out;
  EXPECT_TRUE(has(repaired.err, "vimumngctl: repair: 2 entries could not be kept (named above); they are in " +
                                    lost_file))
      << repaired.err;
  // 15 is the length of the time stamp that ends the file name: eight digits, a hyphen and six
  // digits.
  const std::string lost_path = repaired.out.substr(repaired.out.find(lost_file), lost_file.size() + 15);
  std::vector<DumpUser> found;
  std::string why;
  EXPECT_TRUE(parse_dump(read_file(lost_path), &found, &why)) << why;
  // What was lost is written as lines that start with '#', so the file parses as a valid dump that
  // holds no users.
  EXPECT_TRUE(found.empty()) << "a piece of a name is no user to restore";
  EXPECT_TRUE(has(read_file(lost_path), "\n# the record at 2288: no user and no free list holds it\n"));
  EXPECT_EQ(tool::run({"check"}).out, "sound: 2 users, 0 free records\n");
  EXPECT_EQ(tool::run({"repair"}).out, "the user database is sound: nothing to repair\n");
  ASSERT_EQ(tool::run({"start"}).status, 0);
  // Deleting has to change the links around taro, the very user whose link was a cycle, so this
  // shows that the daemon can work on the repaired list and not only load it.
  EXPECT_EQ(tool::run({"delete", "taro"}).status, 0);
}

// list and check read one moment of the register too: beside a daemon
// that adds and deletes without pause, neither calls the sound database
// damaged.
TEST_F(ToolBackupTest, ListAndCheckBesideChangesWithoutPauseFindTheDatabaseSound) {
  std::atomic<bool> changing{true};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 0; changing; ++i) {
      exchange(frame(REQ_ADD_USER, getpid(), z("c" + std::to_string(i)) + z("")));
      // Deleting the name added three rounds earlier keeps the register small while it changes: in
      // round 3, c3 is added and c0 deleted, which leaves c1, c2 and c3. There are never more than
      // four of these users at once.
      if (i >= 3) exchange(frame(REQ_DELETE_USER, getpid(), z("c" + std::to_string(i - 3))));
      ++changes;
    }
  });
  for (int run = 0; run < 200; ++run) {
    for (const char* command : {"list", "check"}) {
      tool::Run done = tool::run({command});
      EXPECT_EQ(done.status, 0) << command << " run " << run << ": " << done.err;
      EXPECT_EQ(done.err, "") << command;
    }
    // This leaves the loop and not the test, because changer must be told to stop and be joined
    // before its std::thread is destroyed; a thread still joinable then ends the whole process.
    // For the same reason the checks above are EXPECT and not ASSERT.
    if (HasFailure()) break;
  }
  changing = false;
  changer.join();
  // Without this the test could pass although nothing had changed beside the commands.
  EXPECT_GT(changes, 0);
  EXPECT_EQ(tool::run({"check"}).status, 0);
}

// Another user is told that root is needed, with the status for it, by
// the commands that read the files without a daemon as by those that ask
// the daemon; the files are left as they were.
TEST_F(ToolBackupTest, AUserThatIsNotRootIsToldRootIsNeededWithItsOwnStatus) {
  TOOL_NEED(sandbox::real_root(), "needs host root to run the tool as another user");
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  tool::How nobody;
  nobody.uid = 65534;
  tool::Run info = tool::run({"info"}, nobody);
  EXPECT_EQ(info.status, 4);
  EXPECT_TRUE(has(info.err, "run as root")) << info.err;
  // info asks the daemon, so a refused user could easily be shown a connection error; the message
  // has to name the real cause instead.
  EXPECT_FALSE(has(info.err, "MNG_ERR_CONNECT")) << info.err;

  const std::string dump = dir_ + "/users.dump";
  ASSERT_EQ(tool::run({"dump", dump}).status, 0);
  // The dump is written with mode 0600. It and its directory are opened to other users here so
  // that restore is refused because of the database and not because the dump cannot be read.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
  ASSERT_EQ(tool::run({"stop"}).status, 0);
  const std::string before = read_file(USERINFO_FILE);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"check"}, {"dump"}, {"restore", dump}, {"restore", "--dry-run", dump}, {"repair"},
           {"repair", "--dry-run"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    tool::Run run = tool::run(args, nobody);
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(has(run.err, "vimumngctl: " + args.front() + ": permission denied: run as root")) << run.err;
  }
  EXPECT_EQ(read_file(USERINFO_FILE), before);
}

// A failed restore leaves both files as they were, whether the disk is
// full or a file-size limit stops the write, and the next one works.
TEST_F(ToolBackupTest, ARestoreThatCannotWriteChangesNothingAndTheNextOneWorks) {
  ASSERT_EQ(tool::run({"stop"}).status, 0);
  // A 64k tmpfs can be filled at once without touching the real disk. It has to be mounted before
  // the files are written, since a mount hides whatever the directory held.
  ASSERT_EQ(mount("tmpfs", "/var/opt/vimuzo/system", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
  const std::string userinfo = UserInfoFileBuilder().add("taro").build();
  const std::string pathinfo = PathInfoFileBuilder().add("/home/old/").build();
  ASSERT_TRUE(write_file(USERINFO_FILE, userinfo, 0600));
  ASSERT_TRUE(write_file(PATHINFO_FILE, pathinfo, 0644));
  // More directory bytes than the path-info file's page has room for.
  std::string text = "# vimumngctl dump, format 1\n";
  // Each directory is 50 to 52 bytes long, 10290 bytes in all, so the write needs new pages of
  // 4096 bytes. A short addition could still fit in the page that the file already has, and would
  // succeed on a full disk.
  for (int i = 0; i < 200; ++i) {
    text += "u" + std::to_string(i) + "\t/home/u" + std::to_string(i) + "-" + std::string(40, 'd') + "/\n";
  }
  text += "# end: 200 users\n";
  const std::string dump = dir_ + "/users.dump";
  ASSERT_TRUE(write_file(dump, text));

  const std::string filler = "/var/opt/vimuzo/system/filler";
  {
    UniqueFd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'f');
    // Writes until the disk takes no more; the failing call leaves its reason in errno for the
    // check below. The descriptor is closed at the end of this block, so that unlinking the filler
    // later really frees the space.
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  tool::How limited;
  // The limit is set in the child, so the test's own writes are not bound by it. A write past
  // RLIMIT_FSIZE also raises SIGXFSZ, which ends a process by default; the expected status 1 and
  // message can only come when that signal does not kill the tool.
  limited.in_child = [] {
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const struct {
    const char* what;
    tool::How how;
    const char* words;
  } failures[] = {{"full disk", tool::How(), "No space left on device"},
                  {"file-size limit", limited, "File too large"}};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    // The limit must be the only thing that stops the second restore, so the filler goes first.
    // This makes the order of the cases matter, and it leaves the room that the last restore
    // needs.
    if (failure.words == std::string("File too large")) {
      ASSERT_EQ(unlink(filler.c_str()), 0);
    }
    tool::Run failed = tool::run({"restore", dump}, failure.how);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(has(failed.err, "vimumngctl: restore: cannot add the users' directories to " +
                                    std::string(PATHINFO_FILE) + " (" + failure.words + "); nothing was changed"))
        << failed.err;
    // The directories are added before the user file is replaced, so a failure at that step must
    // leave both files byte for byte as they were.
    EXPECT_EQ(read_file(PATHINFO_FILE), pathinfo);
    EXPECT_EQ(read_file(USERINFO_FILE), userinfo);
  }
  tool::Run restored = tool::run({"restore", dump});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(tool::run({"check"}).out, "sound: 200 users, 0 free records\n");
  // Restore only adds to the path-info file: its old content, the entry for /home/old/ included,
  // stays at the front.
  EXPECT_EQ(read_file(PATHINFO_FILE).substr(0, pathinfo.size()), pathinfo);
}

// A socket standing for /dev/log, and the messages it received.
class LogCapture {
 public:
  // A constructor cannot use ASSERT, so the result of bind is kept for the test to check through
  // bound().
  explicit LogCapture(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LogCapture() { close(fd_); }
  bool bound() const { return bound_; }
  // Empties the queue without waiting, so it is called after the tool has ended, when its messages
  // are already queued. A datagram socket keeps messages apart, so each recv gives exactly one.
  // Every call also leaves the queue empty for the next check.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    char buffer[2048];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) lines.emplace_back(buffer, n);
    return lines;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ToolBackupTest, EachChangeIsRecordedInTheSystemsAuthorizationLog) {
  LogCapture log("/run/vimu-test-log");
  ASSERT_TRUE(log.bound());
  tool::How how;
  how.syslog_to = "/run/vimu-test-log";
  // LOG_AUTHPRIV (10 << 3) with LOG_NOTICE (5).
  auto recorded = [&](const std::vector<std::string>& args, const std::string& what) {
    tool::Run run = tool::run(args, how);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = log.take();
    // ASSERT returns from the lambda only: lines[0] is not read when nothing came, but the test
    // itself goes on with the next command.
    ASSERT_EQ(lines.size(), 1u) << args[0];
    // A syslog message opens with facility and severity as one number: 80 + 5 = 85.
    EXPECT_EQ(lines[0].rfind("<85>", 0), 0u) << lines[0];
    EXPECT_TRUE(has(lines[0], " vimumngctl[")) << lines[0];
    EXPECT_TRUE(has(lines[0], what)) << lines[0];
    EXPECT_TRUE(has(lines[0], " (by uid 0)")) << lines[0];
  };
  recorded({"add", "taro"}, "]: added user 'taro'");
  // The newline in the name is written as \x0A, so a name cannot break the record into two lines.
  recorded({"add", "--force", "bad\nname"}, "]: added user 'bad\\x0Aname'");
  recorded({"delete", "taro"}, "]: deleted user 'taro'");
  EXPECT_EQ(tool::run({"delete", "taro"}, how).status, 6);
  EXPECT_TRUE(log.take().empty()) << "a change that was not made is not recorded";
  ASSERT_EQ(tool::run({"dump", dir_ + "/d"}, how).status, 0);
  EXPECT_TRUE(log.take().empty()) << "a dump changes nothing";

  ASSERT_EQ(tool::run({"stop"}).status, 0);
  // One user is left because taro was deleted before the dump; the other is the one with the
  // newline in its name.
  recorded({"restore", dir_ + "/d"}, "]: restored " + std::string(USERINFO_FILE) + " from " + dir_ + "/d: 1 user; the old file is kept as ");
  std::string bytes = read_file(USERINFO_FILE);
  // One changed byte is enough to make the file unsound, so that repair has something to do, while
  // the user can still be kept whole. On a sound file repair would only say that there is nothing
  // to repair.
  bytes[27] = ' ';
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));
  recorded({"repair"}, "]: repaired " + std::string(USERINFO_FILE) + ": 1 user kept, nothing to lost-and-found");
}

}  // namespace
