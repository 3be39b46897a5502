// Test fixtures for the user database: builders of user-info and path-info
// file bytes laid out as the daemon writes them (records appended or taken
// from the free list, users linked at the tail of their bucket chain, a
// deleted user's chain put on the front of the free list), and helpers
// that damage those bytes. Header-only and independent of the daemon's
// code, so a fault there cannot hide in the fixture.
//
//   std::string bytes = UserInfoFileBuilder().add("taro").add("hanako").build();
//   point(bytes, builder.position("taro"), NEXT_USER, builder.position("taro"));
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace udb_fixture {

inline constexpr uint32_t HEADER_SIZE = 2048;
inline constexpr uint32_t RECORD_SIZE = 80;
inline constexpr uint32_t NAME_PART_SIZE = 64;
inline constexpr uint32_t FREE_HEAD = 32;  // offset of the free-list head
inline constexpr uint32_t BUCKETS = 503;
inline constexpr uint32_t VERSION = 0x00020000;
inline constexpr char USERINFO_SIG[] = "VIMU-Server User-Info      ";
inline constexpr char PATHINFO_SIG[] = "VIMU-Server Path-Info      ";

}  // namespace udb_fixture

// Offsets of a record's fields, for point().
enum RecordField : uint32_t { NEXT_USER = 0, DIR_POS = 4, NEXT_CHUNK = 8, PREV_CHUNK = 12, NAME_PART = 16 };

inline uint32_t be32_at(const std::string& bytes, uint32_t offset) {
  auto b = [&](uint32_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + i))); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Stores value big-endian at offset, growing bytes when needed.
inline void set_be32(std::string& bytes, uint32_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Bucket of a non-empty name: low five bits of the first two and last two bytes.
inline uint32_t bucket_of(const std::string& name) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name.at(i)) & 0x1F); };
  size_t n = name.size();
  if (n == 1) return b(0);
  return (b(n - 1) << 15 | b(n - 2) << 10 | b(1) << 5 | b(0)) % udb_fixture::BUCKETS;
}

// Offset of the head of name's bucket in the user-info header.
inline uint32_t bucket_offset(const std::string& name) { return 36 + 4 * bucket_of(name); }

// Damage: sets field of the record at record_pos to target.
inline void point(std::string& bytes, uint32_t record_pos, RecordField field, uint32_t target) {
  set_be32(bytes, record_pos + field, target);
}

// Damage: the first length bytes only.
inline std::string cut(const std::string& bytes, size_t length) { return bytes.substr(0, length); }

class UserInfoFileBuilder {
 public:
  UserInfoFileBuilder() {
    using namespace udb_fixture;
    bytes_.assign(HEADER_SIZE, '\0');
    memcpy(bytes_.data(), USERINFO_SIG, sizeof USERINFO_SIG);
    set_be32(bytes_, 28, VERSION);
  }

  // Adds a user (non-empty name) as the add request does: free records
  // first, then appended ones.
  UserInfoFileBuilder& add(const std::string& name, uint32_t dir_pos = 0) {
    using namespace udb_fixture;
    std::vector<uint32_t> chain;
    for (size_t k = 0; k * NAME_PART_SIZE < name.size(); ++k) chain.push_back(take_record());
    for (size_t k = 0; k < chain.size(); ++k) {
      uint32_t pos = chain[k];
      bytes_.replace(pos, RECORD_SIZE, std::string(RECORD_SIZE, '\0'));
      set_be32(bytes_, pos + DIR_POS, dir_pos);
      set_be32(bytes_, pos + NEXT_CHUNK, k + 1 < chain.size() ? chain[k + 1] : 0);
      set_be32(bytes_, pos + PREV_CHUNK, k > 0 ? chain[k - 1] : 0);
      std::string part = name.substr(k * NAME_PART_SIZE, NAME_PART_SIZE);
      bytes_.replace(pos + NAME_PART, part.size(), part);
    }
    uint32_t link = bucket_offset(name);
    while (be32_at(bytes_, link) != 0) link = be32_at(bytes_, link) + NEXT_USER;
    set_be32(bytes_, link, chain.front());
    users_[name] = chain;
    return *this;
  }

  // Deletes a user as the delete request does: unlinked from its bucket
  // chain, its records put on the front of the free list in their order.
  // position() and records() still tell where they were.
  UserInfoFileBuilder& remove(const std::string& name) {
    using namespace udb_fixture;
    const std::vector<uint32_t> chain = users_.at(name);
    uint32_t link = bucket_offset(name);
    while (be32_at(bytes_, link) != chain.front()) link = be32_at(bytes_, link) + NEXT_USER;
    set_be32(bytes_, link, be32_at(bytes_, chain.front() + NEXT_USER));
    set_be32(bytes_, chain.back() + NEXT_CHUNK, be32_at(bytes_, FREE_HEAD));
    set_be32(bytes_, FREE_HEAD, chain.front());
    return *this;
  }

  UserInfoFileBuilder& version(uint32_t value) {
    set_be32(bytes_, 28, value);
    return *this;
  }

  std::string build() const { return bytes_; }
  // Position of the user's first record.
  uint32_t position(const std::string& name) const { return users_.at(name).front(); }
  // Positions of all the user's records, first to last.
  std::vector<uint32_t> records(const std::string& name) const { return users_.at(name); }

 private:
  uint32_t take_record() {
    using namespace udb_fixture;
    uint32_t head = be32_at(bytes_, FREE_HEAD);
    if (head != 0) {
      set_be32(bytes_, FREE_HEAD, be32_at(bytes_, head + NEXT_CHUNK));
      return head;
    }
    auto pos = static_cast<uint32_t>(bytes_.size());
    bytes_.resize(pos + RECORD_SIZE, '\0');
    return pos;
  }

  std::string bytes_;
  std::map<std::string, std::vector<uint32_t>> users_;
};

class PathInfoFileBuilder {
 public:
  PathInfoFileBuilder() {
    using namespace udb_fixture;
    bytes_.assign(PATHINFO_SIG, sizeof PATHINFO_SIG);
    set_be32(bytes_, 28, VERSION);
  }

  // Appends a directory string and its NUL.
  PathInfoFileBuilder& add(const std::string& dir) {
    positions_[dir] = static_cast<uint32_t>(bytes_.size());
    bytes_.append(dir);
    bytes_.push_back('\0');
    return *this;
  }

  PathInfoFileBuilder& version(uint32_t value) {
    set_be32(bytes_, 28, value);
    return *this;
  }

  std::string build() const { return bytes_; }
  uint32_t position(const std::string& dir) const { return positions_.at(dir); }

 private:
  std::string bytes_;
  std::map<std::string, uint32_t> positions_;
};
