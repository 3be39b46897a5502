// The salvage of a damaged user-info file, by conservation: a user is kept
// only when its records agree with each other, and every other whole
// record of the file is accounted for, either on the free list or in a
// lost-and-found entry that says why it was not kept. Nothing is dropped
// without a trace. The rules: doc/database.md, "Repair".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "userdb/rebuild.h"
#include "userdb/user_dirs.h"

struct SalvagedUser {
  std::string name;
  uint32_t dir_pos = 0;           // its stored directory's position; 0: the default one
  std::string directory;          // the stored directory, when dir_pos is not 0
  std::vector<uint32_t> records;  // its records in the damaged file, in name order
  std::string line;               // what repair says of it
};

struct LostEntry {
  std::string name;               // as far as its records hold one; empty for a record alone
  bool restorable = false;        // a whole name, first of its spelling: a line restore reads
  std::string directory;          // its stored directory, when it has a sound one
  std::vector<uint32_t> records;  // the records of the damaged file it holds
  std::string why;                // why it was not kept
};

struct RepairPlan {
  std::vector<SalvagedUser> kept;  // in bucket order, then the ones nothing reached
  std::vector<LostEntry> lost;
  std::vector<uint32_t> free;  // records reached from the free-list head, then those of zeros alone
  uint32_t records = 0;        // whole records of the damaged file

  // The kept users, as the rebuild and the directory rule take them.
  std::vector<NewUser> keep() const;
  std::vector<DirUser> dirs() const;
};

// The plan for the user-info file whose bytes are userinfo (its header
// whole), with the path-info file open at pathinfo_fd (-1: none) and the
// default directories in users_dir. Every whole record of the file ends
// in exactly one of: a kept user, a lost entry, the free list.
RepairPlan plan_repair(const std::string& userinfo, int pathinfo_fd, const std::string& users_dir);
