#include "registry/pid_index.h"

#include <cstdlib>

#include "registry/proc.h"

namespace {

constexpr size_t MIN_CAPACITY = 16;  // a power of two

struct Table {
  PidSlot* slots = nullptr;
  size_t capacity = 0;  // a power of two, or 0
  size_t used = 0;
};

Table table;

size_t home(int32_t pid, size_t capacity) {
  // Fibonacci hashing spreads the consecutive pids of one machine.
  uint64_t h = static_cast<uint32_t>(pid) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (capacity - 1);
}

size_t next(size_t i, size_t capacity) { return (i + 1) & (capacity - 1); }

PidSlot* probe(PidSlot* slots, size_t capacity, int32_t pid) {
  for (size_t i = home(pid, capacity);; i = next(i, capacity)) {
    if (slots[i].entry == nullptr || slots[i].pid == pid) return &slots[i];
  }
}

// Keeps the table at most three quarters full, so that probes stay short.
bool grow_for_one_more() {
  if ((table.used + 1) * 4 <= table.capacity * 3) return true;
  size_t capacity = table.capacity == 0 ? MIN_CAPACITY : table.capacity * 2;
  auto* slots = static_cast<PidSlot*>(calloc(capacity, sizeof(PidSlot)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < table.capacity; ++i) {
    if (table.slots[i].entry != nullptr) *probe(slots, capacity, table.slots[i].pid) = table.slots[i];
  }
  free(table.slots);
  table.slots = slots;
  table.capacity = capacity;
  return true;
}

}  // namespace

PidSlot* pid_index_find(int32_t pid) {
  if (table.capacity == 0) return nullptr;
  PidSlot* slot = probe(table.slots, table.capacity, pid);
  return slot->entry != nullptr ? slot : nullptr;
}

bool pid_index_insert(ProcessEntry* entry) {
  if (!grow_for_one_more()) return false;
  PidSlot* slot = probe(table.slots, table.capacity, entry->pid);
  if (slot->entry == nullptr) ++table.used;
  *slot = PidSlot{entry, entry->pid, -1};
  return true;
}

void pid_index_erase(int32_t pid) {
  PidSlot* slot = pid_index_find(pid);
  if (slot == nullptr) return;
  // Backward-shift deletion: later slots of the same probe run move up, so
  // no tombstone is left and every probe still ends at a free slot.
  size_t hole = static_cast<size_t>(slot - table.slots);
  table.slots[hole].entry = nullptr;
  --table.used;
  for (size_t i = next(hole, table.capacity); table.slots[i].entry != nullptr;
       i = next(i, table.capacity)) {
    size_t want = home(table.slots[i].pid, table.capacity);
    // The slot may fill the hole when its home lies cyclically outside (hole, i].
    bool movable = hole < i ? (want <= hole || want > i) : (want <= hole && want > i);
    if (!movable) continue;
    table.slots[hole] = table.slots[i];
    table.slots[i].entry = nullptr;
    hole = i;
  }
}

size_t pid_index_size() { return table.used; }
