#include "userdb/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "userdb/header.h"
#include "userdir/userdir.h"

namespace {

// The longest name a lookup reassembles: 64 records' worth.
constexpr int NAME_RECORDS_MAX = 64;
constexpr size_t NAME_BUFFER_SIZE = NAME_RECORDS_MAX * UDB_NAME_PART + 1;

// A stored name reassembled from its records, bounded by the buffer.
class StoredName {
 public:
  // Appends a name part up to its first NUL; false when it does not fit or
  // the name has more records than any stored name can have.
  bool append(const unsigned char* part) {
    if (++records_ > NAME_RECORDS_MAX) return false;
    const void* nul = memchr(part, '\0', UDB_NAME_PART);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - part)
                                   : UDB_NAME_PART;
    if (length_ + length >= NAME_BUFFER_SIZE) return false;
    memcpy(bytes_ + length_, part, length);
    length_ += length;
    return true;
  }
  bool equals(const char* name, size_t length) const {
    return length == length_ && memcmp(bytes_, name, length) == 0;
  }
  std::string str() const { return std::string(bytes_, length_); }

 private:
  char bytes_[NAME_BUFFER_SIZE];
  size_t length_ = 0;
  int records_ = 0;
};

// Walks bucket chains of one file. Every record of a sound file is read at
// most once per walk, so more reads than the file holds records mean a
// link leads back: the walk ends there.
class ChainWalker {
 public:
  ChainWalker(int fd, long file_size)
      : fd_(fd),
        file_size_(file_size),
        reads_left_(file_size > UDB_HEADER_SIZE ? (file_size - UDB_HEADER_SIZE) / UDB_RECORD_SIZE : 0) {}

  // Reads the record at pos; false when pos is no record of the file, the
  // read comes up short or the walk has read more records than there are.
  // One positioned read of the record alone: records of a chain lie all
  // over the file, and a buffered read would fetch a page for each.
  bool read(uint32_t pos, UserRecord* record) {
    if (reads_left_ == 0 || !udb_is_record(pos, file_size_)) return false;
    --reads_left_;
    unsigned char bytes[UDB_RECORD_SIZE];
    if (pread_full(fd_, bytes, sizeof bytes, pos) != UDB_RECORD_SIZE) return false;
    udb_decode_record(bytes, record);
    return true;
  }

 private:
  int fd_;
  long file_size_;
  long reads_left_;
};

// Walks the chain of bucket, calling visit(stored, first, pos, last) for
// each user: its name, its first record, that record's position and the
// position of its last record; a visit that gives true ends the walk.
// MNG_OK when a visit ended it, MNG_ERR_NOUSER at the end of the chain,
// MNG_ERR_FILE on a damaged chain or file.
template <typename Visit>
ResultCode walk_chain(int fd, int bucket, Visit visit) {
  struct stat st;
  unsigned char head[4];
  if (fstat(fd, &st) != 0 ||
      pread_full(fd, head, sizeof head, UDB_BUCKET_OFFSET + 4L * bucket) != 4) {
    return MNG_ERR_FILE;
  }
  const long file_size = static_cast<long>(st.st_size);
  uint32_t pos = be32_get(head);
  ChainWalker walker(fd, file_size);
  while (pos != 0) {
    UserRecord first;
    if (!walker.read(pos, &first)) return MNG_ERR_FILE;
    uint32_t last = pos;
    StoredName stored;
    if (!stored.append(first.name_part)) return MNG_ERR_FILE;
    UserRecord chunk;
    for (uint32_t q = first.next_chunk; q != 0; q = chunk.next_chunk) {
      last = q;
      if (!walker.read(q, &chunk) || !stored.append(chunk.name_part)) return MNG_ERR_FILE;
    }
    if (visit(stored, first, pos, last)) return MNG_OK;
    pos = first.next_user;
  }
  return MNG_ERR_NOUSER;
}

uint32_t walk_bucket(int fd, const char* name, int bucket, UserRecord* record_out,
                     ResultCode* status, uint32_t* last_out, uint32_t* prev_out) {
  if (prev_out != nullptr) *prev_out = 0;
  const size_t length = strlen(name);
  uint32_t found = 0;
  *status = walk_chain(fd, bucket, [&](const StoredName& stored, const UserRecord& first,
                                           uint32_t pos, uint32_t last) {
    if (last_out != nullptr) *last_out = last;
    if (!stored.equals(name, length)) {
      if (prev_out != nullptr) *prev_out = pos;
      return false;
    }
    if (record_out != nullptr) *record_out = first;
    found = pos;
    return true;
  });
  return *status == MNG_OK ? found : 0;
}

// Reads the directory string at dir_pos of the path-info file into dir_out
// (PATH_BUFFER_SIZE bytes): at most one line of PATH_BUFFER_SIZE - 1 bytes,
// ended early by its NUL.
ResultCode read_stored_dir(uint32_t dir_pos, char* dir_out) {
  // Reading is all a lookup does, so the file is not opened for update.
  UniqueFd fd(open_noatime(pathinfo_path, O_RDONLY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || dir_pos < PDB_HEADER_SIZE || dir_pos >= st.st_size) {
    return MNG_ERR_FILE;
  }
  ssize_t got = pread_full(fd.get(), dir_out, PATH_BUFFER_SIZE - 1, dir_pos);
  if (got < 0) return MNG_ERR_FILE;
  size_t length = 0;
  while (length < static_cast<size_t>(got) && dir_out[length] != '\0') {
    if (dir_out[length++] == '\n') break;
  }
  dir_out[length] = '\0';
  // Directory strings are absolute; anything else would be taken relative
  // to the daemon's working directory.
  if (dir_out[0] != '/') {
    dir_out[0] = '\0';
    return MNG_ERR_FILE;
  }
  return MNG_OK;
}

}  // namespace

uint32_t udb_lookup(FILE* stream, const char* name, UserRecord* record_out, ResultCode* status,
                    uint32_t* last_out, uint32_t* prev_out) {
  ResultCode result = MNG_ERR_PARAM;
  ResultCode* status_out = status != nullptr ? status : &result;
  *status_out = MNG_ERR_PARAM;
  int bucket = udb_hash(name);
  if (bucket < 0) return 0;
  // Without a stream of the caller's the file is read through a descriptor
  // alone: a lookup needs no buffer.
  UniqueFd own;
  int fd = -1;
  if (stream == nullptr) {
    own.reset(open_noatime(userinfo_path, O_RDONLY));
    fd = own.get();
  } else if (fflush(stream) == 0) {  // buffered writes reach the file first
    fd = fileno(stream);
  }
  if (fd < 0) {
    *status_out = MNG_ERR_FILE;
    return 0;
  }
  return walk_bucket(fd, name, bucket, record_out, status_out, last_out, prev_out);
}

ResultCode udb_bucket_users(FILE* stream, int bucket, std::vector<std::string>* names,
                            std::vector<uint32_t>* dir_pos) {
  names->clear();
  if (dir_pos != nullptr) dir_pos->clear();
  if (stream == nullptr || bucket < 0 || bucket >= UDB_BUCKETS) return MNG_ERR_PARAM;
  if (fflush(stream) != 0) return MNG_ERR_FILE;
  ResultCode walked = walk_chain(fileno(stream), bucket, [&](const StoredName& stored,
                                                     const UserRecord& first, uint32_t, uint32_t) {
    names->push_back(stored.str());
    if (dir_pos != nullptr) dir_pos->push_back(first.dir_pos);
    return false;
  });
  return walked == MNG_ERR_NOUSER ? MNG_OK : walked;
}

ResultCode udb_find_user(FILE* stream, const char* name, char* dir_out, uint32_t* pos_out,
                         uint32_t* last_out, uint32_t* prev_out) {
  if (pos_out != nullptr) *pos_out = 0;
  if (dir_out != nullptr) dir_out[0] = '\0';
  if (name == nullptr) return MNG_ERR_PARAM;
  UserRecord record{};
  ResultCode status = MNG_ERR_FILE;
  uint32_t pos = udb_lookup(stream, name, &record, &status, last_out, prev_out);
  if (pos_out != nullptr) *pos_out = pos;
  if (pos == 0 || dir_out == nullptr) return status;
  if (record.dir_pos != 0) return read_stored_dir(record.dir_pos, dir_out);
  if (user_dir_path(name, dir_out) > 0) return MNG_OK;
  dir_out[0] = '\0';
  return MNG_ERR_FILE;
}
