// The slot table: parallel key and value arrays of slot_capacity elements.
// The daemon never sizes it, so there slot_capacity stays 0.
#pragma once

#include <cstdint>

#include "vimu/result.h"

extern int32_t* slot_keys;
extern int32_t* slot_values;
extern int32_t slot_capacity;

// Allocates both arrays zero-filled; MNG_OK, MNG_ERR_RANGE or MNG_ERR_NOMEM.
ResultCode slot_table_init(int32_t capacity);
// Releases both arrays; MNG_OK.
ResultCode slot_table_clear();
// Index of key's slot, or of a claimed free one; MNG_ERR_PARAM (no table),
// MNG_ERR_FULL or MNG_ERR_REQUEST (free slot but claim not set).
int32_t slot_table_find(int32_t key, int claim);
