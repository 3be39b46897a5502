// Finding a user in the user-info file by walking its bucket chain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "userdb/record.h"

// Position of the user's first record, or 0. Out-parameters (optional) as
// documented in doc/database.md; a damaged chain gives MNG_ERR_FILE.
uint32_t udb_lookup(FILE* stream, const char* name, UserRecord* record_out, ResultCode* status,
                    uint32_t* last_out, uint32_t* prev_out);
// The names of every user in the chain of bucket (0..502), in chain order,
// and with dir_pos (optional) the dir_pos of each: MNG_OK, MNG_ERR_PARAM or
// MNG_ERR_FILE (a damaged chain).
ResultCode udb_bucket_users(FILE* stream, int bucket, std::vector<std::string>* names,
                            std::vector<uint32_t>* dir_pos = nullptr);
// Finds the user and, with dir_out (4096 bytes), names its directory.
ResultCode udb_find_user(FILE* stream, const char* name, char* dir_out, uint32_t* pos_out,
                         uint32_t* last_out, uint32_t* prev_out);
