// Adding and removing a user in the user-info file, each as one journaled
// change (journal.h). An add writes the user's records, takes records off
// the free list and links the user into its bucket chain together, so the
// database never holds a user under a prefix of the name, loses a record,
// or keeps half an add after a crash. A remove unlinks the user and puts
// its records on the free list together, so no record is ever both linked
// and free. The positions come from udb_find_user (lookup.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/safe_fs.h"
#include "vimu/result.h"

// Writes the records of name and links the first at the tail of its bucket
// chain, after prev_user (0: the bucket is empty). MNG_OK; MNG_ERR_FILE
// (damaged free list) or MNG_ERR_WRITE with the file as it was.
// Durability::NONE: a scratch file, synced once whole by its builder.
[[nodiscard]] ResultCode udb_store_user(FILE* stream, const char* name, uint32_t prev_user,
                                        Durability durability = Durability::SYNCED);
// Unlinks the user whose records run from first to last, and whose
// predecessor in the bucket chain is prev (0: none), and puts its records,
// first to last, on the front of the free list. MNG_OK; MNG_ERR_FILE
// (damaged links) or MNG_ERR_WRITE with the file as it was.
[[nodiscard]] ResultCode udb_remove_user(FILE* stream, const char* name, uint32_t first,
                                         uint32_t last, uint32_t prev);
