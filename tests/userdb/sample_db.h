// The database the check and repair tests start from: users alone in their
// bucket, two users sharing one ("root" and "Root"), a three-record name, a
// user with a stored directory, and a deleted two-record user on the free
// list; each test then damages it.
#pragma once

#include <optional>
#include <string>

#include "tests/userdb/userinfo_builder.h"

inline const std::string LONG_NAME = std::string(64, 'L') + std::string(64, 'M') + "NO";  // 3 records
inline const std::string FREED_NAME = std::string(70, 'f');                                // 2 records
inline constexpr char HANAKO_DIR[] = "/home/hanako/";

struct Db {
  UserInfoFileBuilder builder;
  PathInfoFileBuilder paths;
  std::string userinfo;
  std::optional<std::string> pathinfo;

  // hanako_dir: hanako's stored directory, at the same position whatever it is.
  explicit Db(const std::string& hanako_dir = HANAKO_DIR) {
    paths.add("/elsewhere/").add(hanako_dir);
    builder.add("taro").add("root").add("Root").add(LONG_NAME).add(FREED_NAME);
    builder.add("hanako", paths.position(hanako_dir)).remove(FREED_NAME);
    userinfo = builder.build();
    pathinfo = paths.build();
  }
  uint32_t at(const std::string& name) const { return builder.position(name); }
  uint32_t record(const std::string& name, size_t k) const { return builder.records(name).at(k); }
  uint32_t end() const { return static_cast<uint32_t>(userinfo.size()); }
  void name_byte(uint32_t pos, size_t index, char value) { userinfo[pos + NAME_PART + index] = value; }
};
