// The system directory, then the users directory, on a small file system
// that is full to a chosen page (or inode): adds and prepares that cannot
// be made fail with a named result and leave nothing half-written, the
// daemon keeps serving, and once there is room again they work.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/durability.h"
#include "tests/support/sandbox.h"
#include "userdb/journal.h"

namespace {

using namespace durability;

constexpr long PAGE = 4096;

// A file that takes up every free page of the file system it is in; give
// back frees some of them again.
class Filler {
 public:
  explicit Filler(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string page(PAGE, 'f');
    while (fd_ >= 0 && write(fd_, page.data(), page.size()) == PAGE) pages_ += 1;
  }
  ~Filler() { release(); }
  bool ok() const { return fd_ >= 0; }
  // Leaves exactly free_pages pages of the file system free (given that
  // it was full).
  void leave_free(long free_pages) {
    ASSERT_GE(pages_, free_pages);
    ASSERT_EQ(ftruncate(fd_, (pages_ - free_pages) * PAGE), 0);
  }
  void release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  long pages_ = 0;
};

// Empty files that take up every free inode of a file system.
class InodeFiller {
 public:
  explicit InodeFiller(const std::string& dir) : dir_(dir) {
    for (;;) {
      std::string path = dir_ + "/inode-filler-" + std::to_string(paths_.size());
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      close(fd);
      paths_.push_back(path);
    }
  }
  ~InodeFiller() { leave_free(static_cast<long>(paths_.size())); }
  void leave_free(long inodes) {
    for (long i = 0; i < inodes && !paths_.empty(); ++i) {
      unlink(paths_.back().c_str());
      paths_.pop_back();
    }
  }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

bool is_named_failure(ResultCode result) {
  return result == MNG_ERR_WRITE || result == MNG_ERR_DIR || result == MNG_ERR_FILE;
}

class DiskFullTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }

  // A tmpfs of the given size (and inode count, 0 for the default) over dir.
  void mount_small(const std::string& dir, const std::string& size, int inodes = 0) {
    ASSERT_TRUE(make_dirs(dir, 0755));
    std::string options = "mode=0755,size=" + size;
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
  }

  // The state a failed request must leave: the database as it was and
  // sound, no change pending, nothing in progress anywhere, and a daemon
  // that still answers.
  void expect_nothing_half_written(const std::string& before, const std::string& what) {
    EXPECT_TRUE(same_bytes(read_file(USERINFO), before)) << what;
    ToolRun check = run_ctl({"check"});
    EXPECT_EQ(check.status, 0) << what << ":\n" << check.output;
    EXPECT_FALSE(udb_journal_pending(USERINFO.c_str())) << what;
    for (const std::string& root : {SYSTEM, USERS}) {
      for (const std::string& path : leftovers(root)) ADD_FAILURE() << what << ": left " << path;
    }
    EXPECT_EQ(result_of(info()), MNG_OK) << what;
  }

  // Every regular file in a user's directory is a whole copy of its
  // original (a relocated settings file aside): a failed copy leaves the
  // file absent, never cut short.
  void expect_whole_copies(const std::string& name, const std::string& what,
                           bool relocated = false) {
    std::string dir = user_dir(name);
    std::istringstream entries(settled_entries(dir));
    for (std::string entry; std::getline(entries, entry);) {
      if (relocated && entry == SETTINGS) continue;
      struct stat st;
      if (lstat((dir + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      EXPECT_TRUE(same_bytes(read_file(dir + entry), read_file(ORIGINAL + entry)))
          << what << ": " << entry;
    }
  }
};

TEST_F(DiskFullTest, FullSystemDirectoryFailsAddsWholeAndKeepsDeletesWorking) {
  mount_small(SYSTEM, "64k");
  sandbox::start_serving();
  Filler filler(SYSTEM + "/filler");
  ASSERT_TRUE(filler.ok());
  filler.leave_free(0);

  // No room for the first change's journal.
  std::string before = read_file(USERINFO);
  ResultCode first = result_of(add("taro"));
  EXPECT_TRUE(is_named_failure(first)) << name_of(first);
  expect_nothing_half_written(before, "first add");
  EXPECT_FALSE(path_exists(user_dir("taro")));

  // Room for the journal, none for the user-info file to grow: adds work
  // until the records fill its first page.
  filler.leave_free(1);
  int added = 0;
  ResultCode failed = MNG_OK;
  for (; added < 100; ++added) {
    std::string name = "user" + std::to_string(added);
    before = read_file(USERINFO);
    failed = result_of(add(name));
    if (failed != MNG_OK) break;
  }
  ASSERT_GT(added, 0);
  EXPECT_EQ(failed, MNG_ERR_WRITE) << name_of(failed);
  expect_nothing_half_written(before, "add into a full page");
  EXPECT_FALSE(path_exists(user_dir("user" + std::to_string(added))));
  EXPECT_EQ(result_of(attach("user" + std::to_string(added))), MNG_ERR_NOUSER);
  // A name of three records cannot get even its first one.
  std::string long_name(150, 'L');
  EXPECT_EQ(result_of(add(long_name)), MNG_ERR_WRITE);
  expect_nothing_half_written(before, "long add into a full page");
  EXPECT_EQ(result_of(prepare("user0")), MNG_OK);  // only reads the database

  // A delete needs no room; the record it frees takes the next add.
  EXPECT_EQ(result_of(del("user0")), MNG_OK);
  EXPECT_EQ(result_of(add("user0-again")), MNG_OK);
  EXPECT_EQ(result_of(add(long_name)), MNG_ERR_WRITE);

  filler.release();
  EXPECT_EQ(result_of(add(long_name)), MNG_OK);
  EXPECT_EQ(result_of(attach(long_name)), MNG_OK);
  ToolRun check = run_ctl({"check"});
  EXPECT_EQ(check.status, 0) << check.output;
}

// The users directory on a small file system, with a clean relocation of
// "taro" to compare with.
class FullUsersDirectoryTest : public DiskFullTest {
 protected:
  void SetUp() override {
    DiskFullTest::SetUp();
    if (stopped()) return;
    mount_small(USERS, "256k", 64);
    sandbox::start_serving();
    ASSERT_EQ(result_of(add("taro")), MNG_OK);
    ASSERT_EQ(unlink(settings_.c_str()), 0);
    ASSERT_EQ(result_of(prepare("taro")), MNG_OK);
    relocated_ = read_file(settings_);
    entries_ = settled_entries(user_dir("taro"));
    std::istringstream originals(settled_entries(ORIGINAL));
    for (std::string name; std::getline(originals, name);) originals_.push_back(name);
    ASSERT_FALSE(originals_.empty());
  }

  // What a failed prepare of taro must leave: no settings file and nothing
  // else half-written.
  void expect_failed_prepare(ResultCode prepared, const std::string& what) {
    EXPECT_TRUE(is_named_failure(prepared)) << what << ": prepare gave " << name_of(prepared);
    EXPECT_FALSE(path_exists(settings_)) << what;
    expect_nothing_half_written(read_file(USERINFO), what + ", prepare");
    expect_whole_copies("taro", what + ", prepare", true);
  }

  const std::string settings_ = user_dir("taro") + SETTINGS;
  std::string relocated_;
  std::string entries_;
  std::vector<std::string> originals_;
};

// The users directory kept full but for room pages or inodes while it lives.
class Squeeze {
 public:
  Squeeze(bool inodes, long room) {
    if (inodes) {
      inodes_.emplace(USERS);
      inodes_->leave_free(room);
    } else {
      pages_.emplace(USERS + "/filler");
      pages_->leave_free(room);
    }
  }

 private:
  std::optional<Filler> pages_;
  std::optional<InodeFiller> inodes_;
};

constexpr long MOST_ROOM = 12;  // more pages and inodes than an add or a prepare needs

TEST_F(FullUsersDirectoryTest, AddsFailWithoutHalfWrittenFilesAtEveryAmountOfRoom) {
  int next_user = 0, missing_links = 0;
  for (bool inodes : {false, true}) {
    std::set<ResultCode> failures;
    for (long room = 0; room <= MOST_ROOM; ++room) {
      std::string what = std::string(inodes ? "inodes" : "pages") + " free: " + std::to_string(room);
      std::string name = "u" + std::to_string(next_user++);
      std::string before = read_file(USERINFO);
      std::optional<Squeeze> squeeze(std::in_place, inodes, room);
      ResultCode added = result_of(add(name));
      if (added != MNG_OK) {
        EXPECT_TRUE(is_named_failure(added)) << what << ": add gave " << name_of(added);
        failures.insert(added);
        expect_nothing_half_written(before, what + ", add");
        expect_whole_copies(name, what + ", add");
        EXPECT_EQ(result_of(attach(name)), MNG_ERR_NOUSER) << what;
      }
      // Once there is room again the add works and fills the directory.
      squeeze.reset();
      if (added != MNG_OK) {
        EXPECT_EQ(result_of(add(name)), MNG_OK) << what;
        EXPECT_EQ(settled_entries(user_dir(name)), entries_) << what;
      }
      // The links to the system dictionaries are made as far as there is
      // room (the relocation makes the missing ones); the copies are all there.
      for (const std::string& original : originals_) {
        EXPECT_TRUE(same_bytes(read_file(user_dir(name) + original), read_file(ORIGINAL + original)))
            << what << ": " << original;
      }
      missing_links += settled_entries(user_dir(name)) != entries_;
      EXPECT_EQ(result_of(del(name)), MNG_OK) << what;
      if (HasFailure()) return;
    }
    std::printf("users directory short of %s: adds failed with", inodes ? "inodes" : "pages");
    for (ResultCode r : failures) std::printf(" %s", mng_result_name(r));
    std::printf("; adds done without every link: %d\n", missing_links);
    EXPECT_FALSE(failures.empty());
  }
}

// A relocation that runs out of room after its first copy must report a
// failure rather than put in place a settings file with entries it could
// not rewrite or naming copies it could not make, which every later
// prepare would keep. With no room at all there is none for the settings
// file itself: it fails. The user's copies are taken away first, so that
// the prepare has them to make again; the user dictionary is made larger
// than the settings file, so that there is room where its copy fails and
// the settings file would still fit.
TEST_F(FullUsersDirectoryTest, PrepareShortOfRoomReportsFailureOrRelocatesWhole) {
  ASSERT_TRUE(write_file(ORIGINAL + "user.dic", std::string(8 * PAGE - 100, 'w'), 0644));
  int copies_named = 0;
  for (const std::string& original : originals_) {
    copies_named += relocated_.find(user_dir("taro") + original + "\n") != std::string::npos;
  }
  ASSERT_GT(copies_named, 1) << "the sample settings name fewer copies than the test needs";
  for (bool inodes : {false, true}) {
    for (long room = 0; room <= MOST_ROOM; ++room) {
      std::string what = std::string(inodes ? "inodes" : "pages") + " free: " + std::to_string(room);
      ASSERT_EQ(unlink(settings_.c_str()), 0);
      for (const std::string& original : originals_) unlink((user_dir("taro") + original).c_str());
      std::optional<Squeeze> squeeze(std::in_place, inodes, room);
      ResultCode prepared = result_of(prepare("taro"));
      if (room == 0) {
        EXPECT_NE(prepared, MNG_OK) << what;
      }
      if (prepared == MNG_OK) {
        EXPECT_TRUE(same_bytes(read_file(settings_), relocated_)) << what << ": reported done";
        for (const std::string& original : originals_) {
          if (relocated_.find(user_dir("taro") + original + "\n") == std::string::npos) continue;
          EXPECT_TRUE(same_bytes(read_file(user_dir("taro") + original), read_file(ORIGINAL + original)))
              << what << ": reported done, the settings name " << original;
        }
      } else {
        expect_failed_prepare(prepared, what);
      }
      squeeze.reset();
      if (prepared != MNG_OK) {
        EXPECT_EQ(result_of(prepare("taro")), MNG_OK) << what;
      }
      EXPECT_TRUE(same_bytes(read_file(settings_), relocated_)) << what;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
