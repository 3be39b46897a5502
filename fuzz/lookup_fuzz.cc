// Fuzzes finding users in damaged database files. Input: two bytes, little
// endian, give the size of the user-info part; that many bytes (or all
// there are) are the user-info file, the rest is the path-info file. The
// names looked up are a few fixed ones and those the file's own records
// spell (following their chunk links), so that hits are common. A lookup
// must stay within the files, agree with itself whether it opens the file
// or is given it open, and hand back positions of whole records only.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/files.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdir/userdir.h"

namespace {

constexpr size_t MAX_DERIVED_NAMES = 16;
// A name reassembled here stops after this many records, as a lookup's does.
constexpr int MAX_NAME_RECORDS = 64;

std::string userinfo_file;
std::string pathinfo_file;

uint32_t be32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<unsigned char>(bytes[at + 3]);
}

bool whole_record(uint32_t pos, size_t file_size) {
  return pos >= UDB_HEADER_SIZE && (pos - UDB_HEADER_SIZE) % UDB_RECORD_SIZE == 0 &&
         pos + static_cast<size_t>(UDB_RECORD_SIZE) <= file_size;
}

// The name that starts at the record at pos, its parts joined in chunk order.
std::string spelled_name(const std::string& file, uint32_t pos) {
  std::string name;
  for (int records = 0; records < MAX_NAME_RECORDS && whole_record(pos, file.size()); ++records) {
    const char* part = file.data() + pos + 16;
    name.append(part, strnlen(part, UDB_NAME_PART));
    pos = be32(file, pos + 8);
    if (pos == 0) break;
  }
  return name;
}

void check_lookup(const char* name, size_t file_size) {
  UserRecord record{};
  ResultCode status = 0;
  uint32_t last = 1;
  uint32_t prev = 1;
  uint32_t pos = udb_lookup(nullptr, name, &record, &status, &last, &prev);
  FUZZ_CHECK(status == MNG_OK || status == MNG_ERR_NOUSER || status == MNG_ERR_FILE ||
             status == MNG_ERR_PARAM);
  FUZZ_CHECK((pos != 0) == (status == MNG_OK));
  if (status == MNG_OK) {
    FUZZ_CHECK(whole_record(pos, file_size) && whole_record(last, file_size));
    FUZZ_CHECK(prev == 0 || whole_record(prev, file_size));
    // The first record holds the name's start, up to its first NUL.
    size_t part = strnlen(reinterpret_cast<const char*>(record.name_part), UDB_NAME_PART);
    FUZZ_CHECK(part <= strlen(name) && memcmp(record.name_part, name, part) == 0);
  } else if (status == MNG_ERR_NOUSER) {
    FUZZ_CHECK(prev == 0 || whole_record(prev, file_size));
  }

  // The same walk on a stream the caller holds open.
  UniqueFile stream(udb_open(0));
  FUZZ_CHECK(stream != nullptr);
  UserRecord record_again{};
  ResultCode status_again = 0;
  uint32_t last_again = 1;
  uint32_t prev_again = 1;
  FUZZ_CHECK(udb_lookup(stream.get(), name, &record_again, &status_again, &last_again,
                        &prev_again) == pos);
  FUZZ_CHECK(status_again == status);
  if (status == MNG_OK) {
    FUZZ_CHECK(memcmp(&record_again, &record, sizeof record) == 0);
    FUZZ_CHECK(last_again == last && prev_again == prev);
  }

  char dir[PATH_BUFFER_SIZE];
  memset(dir, 'x', sizeof dir);
  uint32_t found = 1;
  ResultCode result = udb_find_user(stream.get(), name, dir, &found, nullptr, nullptr);
  FUZZ_CHECK(found == pos);
  if (status != MNG_OK) {
    FUZZ_CHECK(result == status && dir[0] == '\0');
  } else if (result == MNG_OK) {
    size_t length = strnlen(dir, sizeof dir);
    FUZZ_CHECK(length < sizeof dir && dir[0] == '/');
    if (record.dir_pos == 0) {
      FUZZ_CHECK(strncmp(dir, users_dir, strlen(users_dir)) == 0 && dir[length - 1] == '/');
    }
  } else {
    FUZZ_CHECK(result == MNG_ERR_FILE && dir[0] == '\0');
  }
  // Without a directory to name, only the lookup's own status counts.
  FUZZ_CHECK(udb_find_user(nullptr, name, nullptr, nullptr, nullptr, nullptr) == status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzz_scratch_dir();
  userinfo_file = dir + "/vimuuserinfo.dat";
  pathinfo_file = dir + "/vimuuserpathinfo.dat";
  snprintf(userinfo_path, sizeof userinfo_path, "%s", userinfo_file.c_str());
  snprintf(pathinfo_path, sizeof pathinfo_path, "%s", pathinfo_file.c_str());
  snprintf(users_dir, sizeof users_dir, "%s", "/var/opt/vimuzo/users/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = static_cast<size_t>(data[0] | data[1] << 8);
  if (split > size - 2) split = size - 2;
  std::string userinfo(reinterpret_cast<const char*>(data + 2), split);
  FUZZ_CHECK(write_file(userinfo_file, userinfo));
  FUZZ_CHECK(write_file(pathinfo_file, std::string(reinterpret_cast<const char*>(data + 2 + split),
                                                   size - 2 - split)));

  std::vector<std::string> names = {"taro", "a", "A", "root", "nobody", std::string(64, 'x'),
                                    std::string(65, 'x'), std::string(130, 'n')};
  for (size_t k = 0; k < MAX_DERIVED_NAMES; ++k) {
    uint32_t pos = static_cast<uint32_t>(UDB_HEADER_SIZE + k * UDB_RECORD_SIZE);
    if (!whole_record(pos, userinfo.size())) break;
    std::string name = spelled_name(userinfo, pos);
    if (!name.empty()) names.push_back(name);
  }
  for (const std::string& name : names) check_lookup(name.c_str(), userinfo.size());

  ResultCode status = 0;
  FUZZ_CHECK(udb_lookup(nullptr, "", nullptr, &status, nullptr, nullptr) == 0 &&
             status == MNG_ERR_PARAM);
  FUZZ_CHECK(udb_find_user(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == MNG_ERR_PARAM);
  udb_free_head(nullptr);
  return 0;
}
