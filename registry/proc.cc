// The registry lists: entries in order of first registration, each with its
// held names in order of adding. Every record is calloc'ed here and freed
// here only, so the lists never hold a record of another allocator. Two
// indexes keep lookups from growing with the registry: entries by pid
// (pid_index.h) and the count of holders of each held name.
#include "registry/proc.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "registry/liveness.h"
#include "registry/pid_index.h"
#include "registry/slots.h"

ProcessEntry* proc_head = nullptr;
ProcessEntry* proc_tail = nullptr;

namespace {

uint64_t list_version = 0;

std::unordered_map<std::string, uint32_t>& holders() {
  static std::unordered_map<std::string, uint32_t> counts;
  return counts;
}

void set_status(ResultCode* status, ResultCode value) {
  if (status != nullptr) *status = value;
}

}  // namespace

uint64_t proc_list_version() { return list_version; }

ProcessEntry* proc_find(int32_t pid, int create, ResultCode* status) {
  set_status(status, MNG_ERR_NOENTRY);
  if (PidSlot* slot = pid_index_find(pid)) {
    set_status(status, MNG_OK);
    return slot->entry;
  }
  if (!create) return nullptr;

  auto* entry = static_cast<ProcessEntry*>(calloc(1, sizeof(ProcessEntry)));
  if (entry != nullptr) entry->pid = pid;
  if (entry == nullptr || !pid_index_insert(entry)) {
    free(entry);
    set_status(status, MNG_ERR_NOMEM);
    return nullptr;
  }
  ++list_version;
  entry->prev = proc_tail;
  if (proc_tail != nullptr) {
    proc_tail->next = entry;
  } else {
    proc_head = entry;
  }
  proc_tail = entry;
  liveness_added(entry);
  set_status(status, MNG_OK);
  return entry;
}

HeldName* proc_find_name(ProcessEntry* entry, int create, ResultCode* status, const char* name) {
  set_status(status, MNG_ERR_PARAM);
  if (entry == nullptr || name == nullptr) return nullptr;
  for (HeldName* held = entry->first; held != nullptr; held = held->next) {
    if (strcmp(held->name, name) == 0) {
      set_status(status, MNG_OK);
      return held;
    }
  }
  if (!create) {
    set_status(status, MNG_ERR_NOENTRY);
    return nullptr;
  }

  // Names come from a request of at most MSG_MAX bytes, so their length is
  // already bounded by the caller's buffer.
  size_t size = strlen(name) + 1;
  auto* held = static_cast<HeldName*>(calloc(1, sizeof(HeldName)));
  auto* copy = static_cast<char*>(malloc(size));
  if (held == nullptr || copy == nullptr) {
    free(held);
    free(copy);
    set_status(status, MNG_ERR_NOMEM);
    return nullptr;
  }
  memcpy(copy, name, size);
  held->name = copy;
  held->owner = entry;
  held->prev = entry->last;
  if (entry->last != nullptr) {
    entry->last->next = held;
  } else {
    entry->first = held;
  }
  entry->last = held;
  ++holders()[held->name];
  set_status(status, MNG_OK);
  return held;
}

bool proc_name_held(const char* name) { return holders().count(name) != 0; }

ResultCode proc_add_name(int32_t pid, const char* name) {
  ResultCode status = MNG_OK;
  ProcessEntry* entry = proc_find(pid, 1, &status);
  if (entry == nullptr) return status;
  if (proc_find_name(entry, 1, &status, name) == nullptr) return status;
  return MNG_OK;
}

ResultCode proc_remove_name(int32_t pid, const char* name) {
  ProcessEntry* entry = proc_find(pid, 0, nullptr);
  if (entry == nullptr) return MNG_ERR_NOENTRY;
  HeldName* held = proc_find_name(entry, 0, nullptr, name);
  if (held == nullptr) return MNG_ERR_NOENTRY;
  return held_name_free(held);
}

ResultCode held_name_free(HeldName* held) {
  if (held == nullptr) return MNG_OK;
  if (ProcessEntry* owner = held->owner; owner != nullptr) {
    if (held->prev != nullptr) {
      held->prev->next = held->next;
    } else {
      owner->first = held->next;
    }
    if (held->next != nullptr) {
      held->next->prev = held->prev;
    } else {
      owner->last = held->prev;
    }
    auto it = holders().find(held->name);
    if (it != holders().end() && --it->second == 0) holders().erase(it);
  }
  free(held->name);
  free(held);
  return MNG_OK;
}

ResultCode proc_free(ProcessEntry* entry) {
  if (entry == nullptr) return MNG_OK;
  liveness_forget(entry);
  pid_index_erase(entry->pid);
  ++list_version;
  while (entry->first != nullptr) held_name_free(entry->first);

  if (entry->prev != nullptr) {
    entry->prev->next = entry->next;
  } else {
    proc_head = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->prev = entry->prev;
  } else {
    proc_tail = entry->prev;
  }

  char path[WAIT_SOCKET_BUFFER];
  if (wait_socket_name(path, sizeof path, entry->pid) > 0) unlink(path);
  free(entry);
  return MNG_OK;
}

ResultCode proc_free_all(int release_slots) {
  while (proc_head != nullptr) proc_free(proc_head);
  if (release_slots) {
    slot_table_clear();
  } else if (slot_values != nullptr) {
    for (int32_t i = 0; i < slot_capacity; ++i) slot_values[i] = 0;
  }
  return MNG_OK;
}
