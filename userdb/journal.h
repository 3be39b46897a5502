// All-or-nothing changes to the user-info file. A change (an add or a
// delete touches several records and header fields) is collected as a set
// of byte ranges; committing writes the new bytes, with the old ones they
// replace, to a journal file beside the user-info file and syncs it, then
// writes them in place and syncs, then marks the journal done. A journal
// still pending at start-up is finished (its new bytes written again, or,
// when that fails, its old bytes put back), so whatever moment a crash
// strikes, every change has happened whole or not at all. Layout:
// doc/database.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "vimu/result.h"

inline constexpr const char JOURNAL_SUFFIX[] = ".journal";

// For tests: when set, called before each write that a commit makes in the
// user-info file itself, with its number within the commit (from 1), so
// that a test can end the process there as a crash would. Never set in the
// daemon.
extern void (*udb_before_commit_write)(int write);

class UdbChange {
 public:
  // Sets the bytes at offset to bytes (n of them) when committed.
  void put(uint32_t offset, const void* bytes, uint32_t n);
  // Sets the big-endian 32-bit value at offset when committed.
  void put_be32(uint32_t offset, uint32_t value);
  bool empty() const { return writes_.empty(); }
  // Writes the change into the file of stream: MNG_OK when all of it has
  // reached the disk (with Durability::NONE, for a scratch file synced
  // once whole, when it was written); MNG_ERR_WRITE when it could not be
  // made, the file then being as it was.
  [[nodiscard]] ResultCode commit(FILE* stream, Durability durability = Durability::SYNCED);
  // Only the first step of commit: the journal is written and synced, the
  // file is not touched. What a crash right after it leaves; for tests.
  [[nodiscard]] bool stage(FILE* stream);

  struct Write {
    uint32_t offset;
    std::string bytes;
  };

 private:
  std::vector<Write> writes_;
};

enum JournalState {
  JOURNAL_NONE,        // no journal, or one that is done or was cut short before any write
  JOURNAL_PENDING,     // a change the next start of the daemon must finish
  JOURNAL_UNREADABLE,  // a journal that exists but cannot be read, or does not hold what it claims
};
// What the journal of the user-info file at userinfo_file says, opened
// read-only. *error (optional) gets the errno of JOURNAL_UNREADABLE, else 0:
// EBADMSG for a journal whose checksum holds and whose body is not what its
// header claims.
JournalState udb_journal_pending(const char* userinfo_file, int* error = nullptr);
// True when no journal is pending beside the user-info file at
// userinfo_file, or the file is one the pending journal was written for
// (its size and the bytes under every range as before or after the
// change); false with *why in words otherwise, also for a journal that
// does not hold what it claims.
bool udb_journal_fits(const char* userinfo_file, std::string* why);
// Finishes, in *bytes (the user-info file at userinfo_file read whole), the
// change its pending journal holds, as recovery would finish it in the
// file: true when a journal was pending, fit the bytes and was applied;
// false, *bytes untouched, otherwise.
bool udb_journal_finish_in_memory(const char* userinfo_file, std::string* bytes);
// Finishes a journal left by a crash: MNG_OK when none is pending or it was
// finished, MNG_ERR_FILE when the user-info file could be left damaged.
// A journal that does not fit the file (udb_journal_fits) is neither
// written nor cleared: MNG_ERR_FILE with *why (when not null) in words.
ResultCode udb_journal_recover(std::string* why = nullptr);
// The same for the user-info file at userinfo_file and its journal beside
// it, whatever the daemon's paths are: the tools' way in.
ResultCode udb_journal_recover_at(const char* userinfo_file, std::string* why = nullptr);
