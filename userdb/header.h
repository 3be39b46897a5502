// The user database's two files: their headers, the start-up check, the
// creation of an empty user-info file, and the directory paths the check
// sets. Layouts: doc/database.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "vimu/protocol.h"

inline constexpr const char USERINFO_SIGNATURE[] = "VIMU-Server User-Info      ";
inline constexpr const char PATHINFO_SIGNATURE[] = "VIMU-Server Path-Info      ";
inline constexpr int SIGNATURE_SIZE = 28;  // the signature with its NUL
inline constexpr int UDB_BUCKETS = 503;
inline constexpr long UDB_FREE_HEAD_OFFSET = 32;
inline constexpr long UDB_BUCKET_OFFSET = 36;
inline constexpr long UDB_HEADER_SIZE = 2048;
inline constexpr long PDB_HEADER_SIZE = 32;

extern char userinfo_path[PATH_BUFFER_SIZE];
extern char pathinfo_path[PATH_BUFFER_SIZE];

// Reads a big-endian 32-bit value at the stream's position; bytes read
// (0..4). A short read leaves value 0.
int read_be32(FILE* stream, uint32_t* value);
// Writes value big-endian at the stream's position; bytes written (0..4).
int write_be32(FILE* stream, uint32_t value);
// Checks both headers; on MNG_OK sets the two paths above and the three
// directory paths of userdir/userdir.h. MNG_ERR_FILE or
// MNG_ERR_VERSION leave them as they were.
ResultCode udb_check();
// The 2048 bytes of an empty user-info file: signature, version, an empty
// free list and empty buckets.
std::string udb_empty_file();
// Creates an empty user-info file where none exists; never touches one. A
// file it could not write whole is removed again.
void udb_create();
// The user-info file opened "rb" (for_update 0) or "rb+"; null on failure.
FILE* udb_open(int for_update);
