// The pid index against a plain set of the same pids: every indexed pid
// is found, every other one is not, through growth and through erases
// that shift later slots of a probe run back into the hole.
#include "registry/pid_index.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/proc.h"
#include "tests/support/hang_guard.h"

namespace {

// Entries the index points at; the registry's lists are not involved.
class Entries {
 public:
  ProcessEntry* make(int32_t pid) {
    auto entry = std::make_unique<ProcessEntry>();
    entry->pid = pid;
    ProcessEntry* raw = entry.get();
    owned_[pid] = std::move(entry);
    return raw;
  }

 private:
  std::map<int32_t, std::unique_ptr<ProcessEntry>> owned_;
};

// Fails the test unless exactly the pids of live are found, each with its
// own entry, and a pid never indexed is not; a probe that never ends (a
// full table) ends the test through the guard.
void expect_index_holds(const std::map<int32_t, ProcessEntry*>& live, int32_t never_indexed,
                        const std::string& when) {
  HangGuard guard("a pid index probe " + when, 10);
  ASSERT_EQ(pid_index_size(), live.size()) << when;
  ASSERT_EQ(pid_index_find(never_indexed), nullptr) << when;
  for (const auto& [pid, entry] : live) {
    PidSlot* slot = pid_index_find(pid);
    ASSERT_NE(slot, nullptr) << "pid " << pid << " lost " << when;
    ASSERT_EQ(slot->entry, entry) << "pid " << pid << " " << when;
    ASSERT_EQ(slot->pid, pid) << when;
  }
}

// Tables from the smallest to one of thousands, each filled to three
// quarters, many times over: many pids share a home slot, and probe runs
// wrap around the table's end. The table never shrinks, so the smallest
// comes first.
TEST(PidIndex, ErasingAnyPidLeavesEveryOtherFound) {
  std::mt19937 random(20270101);
  std::uniform_int_distribution<int32_t> any_pid(1, 4194304);
  Entries entries;
  const struct {
    size_t count;
    int rounds;
  } cases[] = {{12, 200}, {192, 20}, {1536, 3}};
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::to_string(c.count) + " pids, round " + std::to_string(round));
      std::vector<int32_t> pids;
      while (pids.size() < c.count) {
        int32_t pid = any_pid(random);
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
      }
      std::map<int32_t, ProcessEntry*> live;
      for (int32_t pid : pids) {
        ProcessEntry* entry = entries.make(pid);
        ASSERT_TRUE(pid_index_insert(entry));
        live[pid] = entry;
      }
      expect_index_holds(live, 0, "after the inserts");
      std::shuffle(pids.begin(), pids.end(), random);
      for (int32_t pid : pids) {
        pid_index_erase(pid);
        live.erase(pid);
        expect_index_holds(live, pid, "after erasing " + std::to_string(pid));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The table grows before it fills: a probe for a missing pid in a full
// table would never end.
TEST(PidIndex, GrowsBeforeItFills) {
  Entries entries;
  std::map<int32_t, ProcessEntry*> live;
  for (int32_t pid = 1000; pid < 1000 + 4100; ++pid) {
    ProcessEntry* entry = entries.make(pid);
    ASSERT_TRUE(pid_index_insert(entry));
    live[pid] = entry;
    HangGuard guard("a probe for a missing pid with " + std::to_string(live.size()) + " indexed", 10);
    ASSERT_EQ(pid_index_find(-pid), nullptr);
    ASSERT_EQ(pid_index_size(), live.size());
  }
  expect_index_holds(live, 1, "after the inserts");
}

}  // namespace
