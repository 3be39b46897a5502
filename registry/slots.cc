// The slot table: keys and values in two parallel arrays; a value of 0
// marks a free slot. Nothing in the daemon sizes it.
#include "registry/slots.h"

#include <cstdlib>

int32_t* slot_keys = nullptr;
int32_t* slot_values = nullptr;
int32_t slot_capacity = 0;

ResultCode slot_table_init(int32_t capacity) {
  if (capacity < 0) return MNG_ERR_RANGE;
  slot_table_clear();
  // At least one element, so that an empty table still exists and calloc
  // of 0 bytes cannot pass for a failure.
  size_t count = capacity > 0 ? static_cast<size_t>(capacity) : 1;
  auto* keys = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
  if (keys == nullptr) return MNG_ERR_NOMEM;
  auto* values = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
  if (values == nullptr) {
    free(keys);
    return MNG_ERR_NOMEM;
  }
  slot_keys = keys;
  slot_values = values;
  slot_capacity = capacity;
  return MNG_OK;
}

ResultCode slot_table_clear() {
  free(slot_keys);
  free(slot_values);
  slot_keys = nullptr;
  slot_values = nullptr;
  slot_capacity = 0;
  return MNG_OK;
}

int32_t slot_table_find(int32_t key, int claim) {
  if (slot_keys == nullptr || slot_values == nullptr) return MNG_ERR_PARAM;
  int32_t free_slot = -1;
  for (int32_t i = 0; i < slot_capacity; ++i) {
    if (slot_keys[i] == key) return i;
    if (free_slot < 0 && slot_values[i] == 0) free_slot = i;
  }
  if (free_slot < 0) return MNG_ERR_FULL;
  if (!claim) return MNG_ERR_REQUEST;
  slot_keys[free_slot] = key;
  slot_values[free_slot] = 0;
  return free_slot;
}
