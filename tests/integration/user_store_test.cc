// Add, delete, attach and detach over the socket, checked byte for byte in
// the replies and in the user-info file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string SYSTEM = "/var/opt/vimuzo/system";
const std::string USERINFO = SYSTEM + "/vimuuserinfo.dat";
const std::string PATHINFO = SYSTEM + "/vimuuserpathinfo.dat";
const std::string USERS = "/var/opt/vimuzo/users/";
// The length is given because the text holds NUL bytes; built from the literal alone, the string
// would stop after the first byte.
const std::string OK_RESULT("\x01\x00\x00\x00", 4);

// Replies carry their numbers in little-endian order, while the files on disk are big-endian, so
// this and be32 cannot be swapped.
std::string le32(int32_t v) {
  unsigned char b[4];
  put_le32(v, b);
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Does no bounds check: offset + 4 must lie within bytes. The first byte is widened before its
// shift because a value of 0x80 or more would not fit a signed int.
uint32_t be32_at(const std::string& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// An 80-byte record as it lies on disk.
std::string record(uint32_t next_user, uint32_t next_chunk, uint32_t prev_chunk,
                   const std::string& part) {
  // Four big-endian words make a 16-byte header, which leaves 64 bytes for part. A longer part
  // would make 80 - bytes.size() wrap around. The second word is zero in the records the tests
  // expect.
  std::string bytes = be32(next_user) + be32(0) + be32(next_chunk) + be32(prev_chunk) + part;
  return bytes + std::string(80 - bytes.size(), '\0');
}

// The default pid is evaluated at each call, so it is the pid of the calling process. Both strings
// go out with their NUL.
Bytes add(const std::string& name, const std::string& dir = "", int32_t pid = getpid()) {
  return exchange(frame(REQ_ADD_USER, pid, z(name) + z(dir)), SOCKET);
}

Bytes del(const std::string& name, int32_t pid = getpid()) {
  return exchange(frame(REQ_DELETE_USER, pid, z(name)), SOCKET);
}

// The name follows four zero bytes and the one-byte flag. The pid is the one the hold is recorded
// under, and it need not be the sender's.
Bytes attach(const std::string& name, int32_t pid = getpid(), char flag = 0) {
  return exchange(frame(REQ_ATTACH_USER, pid, std::string(4, '\0') + flag + z(name)), SOCKET);
}

// Unlike an attach, the request has no flag byte between the four zero bytes and the name.
Bytes detach(const std::string& name, int32_t pid = getpid()) {
  return exchange(frame(REQ_DETACH_USER, pid, std::string(4, '\0') + z(name)), SOCKET);
}

// A reply opens with a one-byte letter ('a', 'b', 'G' or 'H'), so the result code starts at offset
// 1.
int32_t result_of(const Bytes& reply) { return le32_at(reply, 1); }

// Writes a database of one user, name, whose directory is stored as dir.
bool store_user(const std::string& name, const std::string& dir) {
  // The user record refers to its directory by position in the path-info file, so both files must
  // come from the same builder, with dir added before its position is asked for.
  PathInfoFileBuilder paths;
  paths.add(dir);
  return write_file(PATHINFO, paths.build(), 0600) &&
         write_file(USERINFO, UserInfoFileBuilder().add(name, paths.position(dir)).build(), 0600);
}

using UserStoreTest = ServingTest;

TEST_F(UserStoreTest, AddingTaroWritesTheExactRecordAndReply) {
  Bytes reply = add("taro", "/ignored/");
  // A successful add returns an empty directory string, not the one sent; the refused add further
  // down echoes its own.
  EXPECT_EQ(as_string(reply), "a" + OK_RESULT + z("taro") + z(""));
  std::string db = read_file(USERINFO);
  ASSERT_EQ(db.size(), 2128u);
  // The bucket table starts at offset 36 with four bytes a bucket: 36 + 4 * 465 = 1896. The value
  // 0x800 is 2048, the offset of the first record.
  EXPECT_EQ(db.substr(1896, 4), std::string("\x00\x00\x08\x00", 4));  // bucket 465
  EXPECT_EQ(db.substr(2048), record(0, 0, 0, "taro"));
  // The word at offset 32 heads the list of free records; zero means that none is free.
  EXPECT_EQ(be32_at(db, 32), 0u);

  EXPECT_EQ(path_mode(USERS + "taro"), 0700);
  EXPECT_EQ(path_mode(USERS + "taro/user.dic"), 0600);
  EXPECT_EQ(read_file(USERS + "taro/vimuzo.aen"), read_file("/opt/vimuzo/share/original/vimuzo.aen"));
  // readlink adds no NUL, so the buffer is zeroed and its last byte is kept out of reach.
  char target[256] = {};
  ASSERT_GT(readlink((USERS + "taro/main.dic").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/opt/vimuzo/share/systemdic/main.dic");
  EXPECT_FALSE(path_exists(USERS + "taro/README.txt"));

  Bytes again = add("taro", "/echoed/");
  EXPECT_EQ(as_string(again), "a" + le32(MNG_ERR_EXISTS) + z("taro") + z("/echoed/"));
  EXPECT_EQ(read_file(USERINFO), db);
}

TEST_F(UserStoreTest, MalformedAddsAreRefusedWithoutChange) {
  // An empty name that has its NUL can still be echoed, so this refusal does get a reply.
  EXPECT_EQ(as_string(add("", "/d/")), "a" + le32(MNG_ERR_REQUEST) + z("") + z("/d/"));
  // A name that runs to the end of the request cannot be echoed: no reply.
  EXPECT_TRUE(exchange(frame(REQ_ADD_USER, getpid(), "taro"), SOCKET).empty());
  // A name without its directory string is refused.
  EXPECT_EQ(result_of(exchange(frame(REQ_ADD_USER, getpid(), z("taro")), SOCKET)), MNG_ERR_REQUEST);
  EXPECT_EQ(read_file(USERINFO).size(), 2048u);
  EXPECT_FALSE(path_exists(USERS + "taro"));
}

TEST_F(UserStoreTest, LongNamesChainTheirRecords) {
  // 130 bytes split into 64 + 64 + 2, so the name needs three records.
  std::string name(130, 'n');
  ASSERT_EQ(result_of(add(name)), MNG_OK);
  std::string db = read_file(USERINFO);
  ASSERT_EQ(db.size(), 2048u + 3 * 80);
  // The records lie 80 bytes apart, at 2048, 2128 and 2208. Each points forward to the next and
  // back to the previous one, with zero at both ends.
  EXPECT_EQ(db.substr(2048, 80), record(0, 2128, 0, name.substr(0, 64)));
  EXPECT_EQ(db.substr(2128, 80), record(0, 2208, 2048, name.substr(64, 64)));
  EXPECT_EQ(db.substr(2208, 80), record(0, 0, 2128, name.substr(128)));
  EXPECT_EQ(result_of(attach(name)), MNG_OK);
}

TEST_F(UserStoreTest, UsersOfOneBucketChainAtTheTail) {
  ASSERT_EQ(result_of(add("root")), MNG_OK);
  ASSERT_EQ(result_of(add("Root")), MNG_OK);  // same bucket, 216
  ASSERT_EQ(result_of(add("rOot")), MNG_OK);
  std::string db = read_file(USERINFO);
  // Bucket 216 sits at 36 + 864 = 900 and keeps pointing at the first user; later users are linked
  // through the first word of the record before them.
  EXPECT_EQ(be32_at(db, 36 + 4 * 216), 2048u);
  EXPECT_EQ(be32_at(db, 2048), 2128u);
  EXPECT_EQ(be32_at(db, 2128), 2208u);

  // Deleting the middle user links the first to the third.
  EXPECT_EQ(as_string(del("Root")), "b" + OK_RESULT + z("Root"));
  db = read_file(USERINFO);
  // The record at 2048 now skips 2128, which has become the head of the free list.
  EXPECT_EQ(be32_at(db, 2048), 2208u);
  EXPECT_EQ(be32_at(db, 32), 2128u);
  EXPECT_FALSE(path_exists(USERS + "Root"));
  EXPECT_EQ(result_of(attach("rOot")), MNG_OK);
  EXPECT_EQ(result_of(attach("Root")), MNG_ERR_NOUSER);
}

TEST_F(UserStoreTest, DeletedRecordsAreReusedInOrder) {
  std::string two_records(100, 'x');
  ASSERT_EQ(result_of(add("first")), MNG_OK);
  ASSERT_EQ(result_of(add(two_records)), MNG_OK);  // 2128, 2208
  ASSERT_EQ(result_of(del("first")), MNG_OK);     // free: 2048
  ASSERT_EQ(result_of(del(two_records)), MNG_OK);  // free: 2128 -> 2208 -> 2048
  std::string db = read_file(USERINFO);
  EXPECT_EQ(be32_at(db, 32), 2128u);
  // Free records are linked through the next-chunk word at offset 8. A deleted chain goes to the
  // front of the list in its own order, with its last record pointing at the former head.
  EXPECT_EQ(be32_at(db, 2128 + 8), 2208u);
  EXPECT_EQ(be32_at(db, 2208 + 8), 2048u);

  // 120 bytes need two records, so the add takes 2128 and 2208 from the front of the list and
  // leaves 2048 as its head.
  std::string other(120, 'y');
  ASSERT_EQ(result_of(add(other)), MNG_OK);
  db = read_file(USERINFO);
  EXPECT_EQ(db.size(), 2288u);  // nothing appended
  EXPECT_EQ(db.substr(2128, 80), record(0, 2208, 0, other.substr(0, 64)));
  // The next-chunk word must be zero again: while the record was free it held 2048, and a leftover
  // link would run the name on into a free record.
  EXPECT_EQ(db.substr(2208, 80), record(0, 0, 2128, other.substr(64)));
  EXPECT_EQ(be32_at(db, 32), 2048u);
}

TEST_F(UserStoreTest, AttachHoldsTheNameAgainstDeletion) {
  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  // Both flag values must give the same reply and the same hold. The second attach comes while the
  // first is still held.
  for (char flag : {'\0', '\1'}) {
    Bytes reply = attach("taro", getpid(), flag);
    EXPECT_EQ(as_string(reply),
              "G" + OK_RESULT + le32(sandbox::daemon_pid()) + z(USERS + "taro/"));
    EXPECT_EQ(as_string(del("taro")), "b" + le32(MNG_ERR_BUSY) + z("taro"));
  }
  // A held name blocks deletion even when no such user exists.
  pid_t other = fork();
  // The child only has to stay alive as a second holder. _exit keeps it from running the test
  // program's exit handlers.
  if (other == 0) {
    pause();
    _exit(0);
  }
  // Our own hold goes first, so that the child is the only possible cause of the busy result
  // below.
  EXPECT_EQ(result_of(detach("taro")), MNG_OK);
  EXPECT_EQ(result_of(attach("taro", other)), MNG_OK);
  EXPECT_EQ(result_of(del("taro")), MNG_ERR_BUSY);
  kill(other, SIGKILL);
  // The child must be reaped before the delete: until then it is a zombie and its pid still
  // exists.
  waitpid(other, nullptr, 0);
  EXPECT_EQ(result_of(del("taro")), MNG_OK);  // the holder died
  std::string db = read_file(USERINFO);
  EXPECT_EQ(be32_at(db, 1896), 0u) << "taro is still in its bucket";
  EXPECT_EQ(be32_at(db, 32), 2048u) << "taro's record is not free";
  EXPECT_EQ(result_of(attach("taro")), MNG_ERR_NOUSER);
  EXPECT_FALSE(path_exists(USERS + "taro"));
}

// The pairs make one name a prefix of the other in both directions, so a comparison that stops at
// the shorter name would wrongly report busy.
TEST_F(UserStoreTest, OnlyTheWholeNameHeldMakesADeleteBusy) {
  const struct {
    const char* held;
    const char* deleted;
    ResultCode result;
  } cases[] = {{"taro2", "taro", MNG_OK},
               {"taro", "tar", MNG_OK},
               {"taro", "taro2", MNG_OK},
               {"taro", "taro", MNG_ERR_BUSY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("held ") + c.held + ", deleted " + c.deleted);
    for (const char* name : {c.held, c.deleted}) {
      int32_t added = result_of(add(name));
      // Users stay on between cases: "taro2" from the first case is still there in the third, and
      // the last case adds "taro" twice. An existing user is therefore as good as a new one.
      ASSERT_TRUE(added == MNG_OK || added == MNG_ERR_EXISTS) << added;
    }
    ASSERT_EQ(result_of(attach(c.held)), MNG_OK);
    EXPECT_EQ(as_string(del(c.deleted)), "b" + le32(c.result) + z(c.deleted));
    // A refused delete must leave the user's directory in place.
    EXPECT_EQ(path_exists(USERS + c.deleted), c.result != MNG_OK);
    EXPECT_EQ(result_of(detach(c.held)), MNG_OK);
  }
}

// The reply of an attach is 9 bytes and the directory with its NUL: a
// directory of 2038 bytes just fits, one byte more is refused.
TEST_F(UserStoreTest, AttachRepliesWithTheWholeDirectoryOrNone) {
  // 9 + 2038 + 1 = 2048 bytes, the largest reply expected here; 2039 would need 2049.
  const struct {
    size_t length;
    ResultCode result;
  } cases[] = {{2038, MNG_OK}, {2039, MNG_ERR_RANGE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The 10 bytes taken off are the 9 of "/var/opt/" and the closing slash.
    const std::string dir = "/var/opt/" + std::string(c.length - 10, 'd') + "/";
    ASSERT_EQ(dir.size(), c.length);
    ASSERT_TRUE(store_user("taro", dir));
    Bytes reply = attach("taro");
    EXPECT_LE(reply.size(), 2048u);
    // The refusal still carries the daemon's pid, followed by an empty directory and not a
    // shortened one.
    EXPECT_EQ(as_string(reply), "G" + le32(c.result) + le32(sandbox::daemon_pid()) +
                                    z(c.result == MNG_OK ? dir : ""));
  }
}

// A user whose directory is stored in the path-info file: the delete
// removes that directory, not one at the default path.
TEST_F(UserStoreTest, DeleteRemovesTheStoredDirectoryNotTheDefaultOne) {
  const std::string stored = "/var/opt/stored/taro/";
  ASSERT_TRUE(make_dirs(stored, 0700));
  for (const char* name : {"vimuzo.aen", "user.dic"}) {
    ASSERT_TRUE(write_file(stored + name, "stored\n", 0600)) << name;
  }
  // The directory at the default path is a decoy, with contents of its own to show whether the
  // delete touched it.
  ASSERT_TRUE(make_dirs(USERS + "taro", 0700));
  ASSERT_TRUE(write_file(USERS + "taro/vimuzo.aen", "default\n", 0600));
  ASSERT_TRUE(store_user("taro", stored));

  EXPECT_EQ(as_string(del("taro")), "b" + OK_RESULT + z("taro"));
  EXPECT_FALSE(path_exists(stored));
  EXPECT_EQ(list_dir("/var/opt/stored"), "");
  EXPECT_EQ(list_dir(USERS + "taro"), "vimuzo.aen");
  EXPECT_EQ(read_file(USERS + "taro/vimuzo.aen"), "default\n");
  EXPECT_EQ(result_of(attach("taro")), MNG_ERR_NOUSER);
}

TEST_F(UserStoreTest, AttachAndDetachEdgeCases) {
  const std::string pid_list = "/var/run/vimuserver/vimulibprocs.dat";
  Bytes missing = attach("nobody-here", 4242);
  EXPECT_EQ(as_string(missing), "G" + le32(MNG_ERR_NOUSER) + le32(sandbox::daemon_pid()) + z(""));
  // The pid list stores pids as big-endian words. An attach that fails must not enter its pid,
  // whereas the detach below enters its own even though nothing was held.
  EXPECT_EQ(read_file(pid_list).find(be32(4242)), std::string::npos);

  // An attach name without its NUL gets no reply at all.
  EXPECT_TRUE(exchange(frame(REQ_ATTACH_USER, getpid(), std::string(5, 'x')), SOCKET).empty());

  EXPECT_EQ(as_string(detach("never-held", 4343)), "H" + OK_RESULT);
  EXPECT_NE(read_file(pid_list).find(be32(4343)), std::string::npos);

  ASSERT_EQ(result_of(add("hanako")), MNG_OK);
  // Two attaches by one process make a single hold, not a count of two.
  EXPECT_EQ(result_of(attach("hanako")), MNG_OK);
  EXPECT_EQ(result_of(attach("hanako")), MNG_OK);
  EXPECT_EQ(result_of(detach("hanako")), MNG_OK);  // one release frees it
  EXPECT_EQ(result_of(del("hanako")), MNG_OK);
}

TEST_F(UserStoreTest, OwnersComeFromTheAccountOrNobody) {
  if (!sandbox::real_root()) return sandbox::skip_or_fail("needs host root to change owners");
  // "jiro" has no account here, so his files must fall to "nobody", uid 65534, while "taro" gets
  // his own uid, 1234.
  sandbox::set_accounts("root:x:0:0::/root:/bin/sh\ntaro:x:1234:1235::/home/taro:/bin/sh\n"
                        "nobody:x:65534:65534::/nonexistent:/bin/false\n",
                        "root:x:0:\ntaro:x:1235:\nnogroup:x:65534:\n");
  sandbox::stop_daemon();
  sandbox::start_serving();  // "nobody" is looked up at start-up
  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  ASSERT_EQ(result_of(add("jiro")), MNG_OK);
  struct Case {
    std::string path;
    uid_t uid;
  };
  for (const Case& c : {Case{"taro", 1234}, Case{"taro/user.dic", 1234}, Case{"taro/main.dic", 1234},
                        Case{"jiro", 65534}, Case{"jiro/vimuzo.aen", 65534}}) {
    struct stat st;
    // lstat is needed because main.dic is a symbolic link: stat would report the owner of the
    // shared dictionary behind it.
    ASSERT_EQ(lstat((USERS + c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.uid) << c.path;
  }
}

// An add reuses a directory that exists already: the entries planted at the
// originals' names are replaced, never followed or written through.
TEST_F(UserStoreTest, PlantedLinksInAnOldDirectoryAreLeftNotFollowed) {
  const std::string dir = USERS + "taro/";
  make_dirs(dir, 0700);
  ASSERT_TRUE(write_file("/var/opt/victim", "victim", 0644));
  ASSERT_TRUE(write_file("/var/opt/victim2", "victim2", 0644));
  // Each entry catches a different mistake: writing through a symbolic link, truncating a file
  // shared by a hard link, or blocking on a FIFO that nobody reads.
  ASSERT_EQ(symlink("/var/opt/victim", (dir + "vimuzo.aen").c_str()), 0);
  ASSERT_EQ(link("/var/opt/victim2", (dir + "user.dic").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "roman.sty").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/var/opt/victim", (dir + "main.dic").c_str()), 0);

  ASSERT_EQ(result_of(add("taro")), MNG_OK);
  EXPECT_EQ(read_file("/var/opt/victim"), "victim");
  EXPECT_EQ(read_file("/var/opt/victim2"), "victim2");
  // The modes count too, since a chmod through either kind of link would change the victim.
  EXPECT_EQ(path_mode("/var/opt/victim"), 0644);
  EXPECT_EQ(path_mode("/var/opt/victim2"), 0644);
  for (const char* name : {"vimuzo.aen", "user.dic", "roman.sty"}) {
    struct stat st;
    // A regular file rules out the symbolic link and the FIFO; a link count of one rules out the
    // hard link to victim2.
    EXPECT_TRUE(lstat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
  }
  EXPECT_EQ(result_of(attach("taro")), MNG_OK);
}

TEST_F(UserStoreTest, OverlongDirectoryNameFailsCleanly) {
  // Each slash becomes three bytes, far beyond the 255 bytes Linux allows in a file name, so the
  // directory cannot be created and no record may be left behind.
  std::string slashes(1500, '/');  // encodes to 4500 bytes
  EXPECT_EQ(result_of(add(slashes)), MNG_ERR_FILE);
  EXPECT_EQ(read_file(USERINFO).size(), 2048u);
  EXPECT_EQ(list_dir("/var/opt/vimuzo/users"), "");
}

TEST_F(UserStoreTest, CyclicChainIsReportedAsDamage) {
  ASSERT_EQ(result_of(add("root")), MNG_OK);
  std::string db = read_file(USERINFO);
  // The first word of a record is the next user in its bucket. "Root" shares bucket 216 with
  // "root" but does not match it, so a search for it would go round for ever.
  db.replace(2048, 4, be32(2048));  // the user points back at itself
  ASSERT_TRUE(write_file(USERINFO, db, 0600));
  EXPECT_EQ(result_of(attach("Root")), MNG_ERR_FILE);
  EXPECT_EQ(result_of(add("Root")), MNG_ERR_FILE);
  EXPECT_EQ(result_of(del("root")), MNG_ERR_FILE);  // found at once, yet damaged
  EXPECT_EQ(read_file(USERINFO), db);
}

TEST_F(UserStoreTest, FullDiskWhileWritingTheSecondRecordLeavesTheFileAsItWas) {
  // The system directory on a tiny file system: one page of the user-info
  // file (records up to offset 4096 fit, the next one does not), one page
  // for the journal, one taken by a filler.
  sandbox::stop_daemon();
  // Read before the mount, which hides the directory's files; the copy is then written into the
  // new file system.
  std::string db = read_file(USERINFO);
  // 12k is three pages of 4096 bytes.
  ASSERT_EQ(mount("tmpfs", SYSTEM.c_str(), "tmpfs", 0, "size=12k"), 0);
  ASSERT_TRUE(write_file(USERINFO, db, 0600));
  std::string filler(4096, 'f');
  ASSERT_TRUE(write_file(SYSTEM + "/filler", filler, 0600));
  sandbox::start_serving();
  // These short names take one record each and fill the file to 2048 + 24 * 80 = 3968.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(result_of(add("u" + std::to_string(i))), MNG_OK) << i;

  // Three records are needed. The first ends at 4048 and fits the page; the second would end at
  // 4128, past 4096, so the write fails with the chain half done.
  std::string name(130, 'z');
  std::string before = read_file(USERINFO);
  ASSERT_EQ(before.size(), 2048u + 24 * 80);
  EXPECT_EQ(result_of(add(name)), MNG_ERR_WRITE);
  EXPECT_EQ(read_file(USERINFO), before);
  EXPECT_FALSE(path_exists(USERS + name));
  EXPECT_EQ(result_of(attach(name)), MNG_ERR_NOUSER);
  // A first record left behind alone would read as a user named by 64 z's, so that name is tried
  // as well.
  EXPECT_EQ(result_of(attach(name.substr(0, 64))), MNG_ERR_NOUSER);

  // Removing the filler frees a page, and the same add must now succeed without a restart of the
  // daemon.
  unlink((SYSTEM + "/filler").c_str());
  EXPECT_EQ(result_of(add(name)), MNG_OK);
  EXPECT_EQ(result_of(attach(name)), MNG_OK);
}

}  // namespace
