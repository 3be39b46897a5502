// User records of the user-info file: 80 bytes each after the header, a
// user being a chain of records of 64 name bytes; the bucket hash; the free
// list; and the path-info file's directory strings.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vimu/result.h"

inline constexpr int UDB_RECORD_SIZE = 80;
inline constexpr int UDB_NAME_PART = 64;
inline constexpr int UDB_LINKS_SIZE = 16;             // the four links before the name part
inline constexpr uint32_t UDB_NEXT_CHUNK_FIELD = 8;  // offset of next_chunk in a record

struct UserRecord {
  uint32_t next_user;   // first record: next user of the bucket chain
  uint32_t dir_pos;     // position of the directory in the path-info file, 0 = default
  uint32_t next_chunk;  // next record of the name; in a free record, next free record
  uint32_t prev_chunk;  // previous record of the name
  unsigned char name_part[UDB_NAME_PART];
};

// The 80 bytes of record as they lie on disk.
void udb_encode_record(const UserRecord* record, unsigned char out[UDB_RECORD_SIZE]);
// The record whose 80 bytes on disk are bytes.
void udb_decode_record(const unsigned char bytes[UDB_RECORD_SIZE], UserRecord* record);
// Reads a whole record at the stream's position; bytes read (0..80).
int udb_read_record(UserRecord* record, FILE* stream);
// Writes a whole record at the stream's position; bytes written (0..80).
int udb_write_record(const UserRecord* record, FILE* stream);
// Reads the four links only; bytes read (0..16).
int udb_read_links(UserRecord* record, FILE* stream);
// Bucket 0..502 of a user name; MNG_ERR_PARAM for a null or empty name.
int udb_hash(const char* name);
// Position of the first free record, 0 when none (or unreadable). With a
// null stream the user-info file is opened and closed.
uint32_t udb_free_head(FILE* stream);
// Where the link to a user lies: the next_user field (a record's first) of
// prev_user, the user before it in the bucket chain, or, when prev_user is
// 0, the head of name's bucket.
uint32_t udb_link_position(uint32_t prev_user, const char* name);
// Size of the stream's file, buffered writes included, leaving the
// position at its end; -1 on failure.
long udb_file_size(FILE* stream);
// True when pos starts a whole record of a user-info file of file_size bytes.
bool udb_is_record(uint32_t pos, long file_size);
// Appends dir and its NUL to the path-info file, creating it when missing;
// its position, or 0 (also when the string did not reach the file, which
// is then cut back to its old length). Never hands out a position right
// after a string without its NUL.
uint32_t pdb_append(const char* dir);
