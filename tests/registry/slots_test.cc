// The slot table: its life cycle, the search that claims free slots, and
// how the registry's shutdown releases or clears it. No test leaves a table
// behind, so each starts in the daemon's state: no table at all.
#include "registry/slots.h"

#include <initializer_list>
#include <utility>

#include <gtest/gtest.h>

#include "registry/proc.h"

namespace {

class SlotsTest : public ::testing::Test {
 protected:
  void TearDown() override { slot_table_clear(); }
};

void expect_no_table() {
  EXPECT_EQ(slot_keys, nullptr);
  EXPECT_EQ(slot_values, nullptr);
  EXPECT_EQ(slot_capacity, 0);
}

// A table of one slot per {key, value}; a value of 0 leaves the slot free.
void make_table(std::initializer_list<std::pair<int32_t, int32_t>> slots) {
  ASSERT_EQ(slot_table_init(static_cast<int32_t>(slots.size())), MNG_OK);
  int i = 0;
  for (auto [key, value] : slots) {
    slot_keys[i] = key;
    slot_values[i] = value;
    ++i;
  }
}

TEST_F(SlotsTest, WithoutATableAsInTheDaemonFindGivesParam) {
  expect_no_table();
  EXPECT_EQ(slot_table_find(1, 0), MNG_ERR_PARAM);
  EXPECT_EQ(slot_table_find(1, 1), MNG_ERR_PARAM);

  ASSERT_EQ(slot_table_init(2), MNG_OK);
  EXPECT_EQ(slot_table_clear(), MNG_OK);
  expect_no_table();
  EXPECT_EQ(slot_table_find(1, 1), MNG_ERR_PARAM);
}

TEST_F(SlotsTest, InitAllocatesZeroedSlotsAndReplacesAnEarlierTable) {
  ASSERT_EQ(slot_table_init(3), MNG_OK);
  slot_keys[2] = 7;
  slot_values[2] = 9;
  ASSERT_EQ(slot_table_init(4), MNG_OK);
  EXPECT_EQ(slot_capacity, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(slot_keys[i], 0) << i;
    EXPECT_EQ(slot_values[i], 0) << i;
  }

  // A negative capacity is refused before the table is touched.
  EXPECT_EQ(slot_table_init(-1), MNG_ERR_RANGE);
  EXPECT_EQ(slot_capacity, 4);
  EXPECT_NE(slot_keys, nullptr);

  // An empty table exists, so it is full rather than absent.
  ASSERT_EQ(slot_table_init(0), MNG_OK);
  EXPECT_EQ(slot_capacity, 0);
  EXPECT_EQ(slot_table_find(5, 1), MNG_ERR_FULL);
}

TEST_F(SlotsTest, FindMatchesAKeyOrClaimsTheFirstFreeSlot) {
  make_table({{10, 1}, {20, 0}, {30, 0}});

  EXPECT_EQ(slot_table_find(30, 0), 2);
  EXPECT_EQ(slot_table_find(20, 0), 1) << "a free slot still matches its key";
  EXPECT_EQ(slot_table_find(40, 0), MNG_ERR_REQUEST);
  EXPECT_EQ(slot_keys[1], 20) << "nothing claimed without claim";

  EXPECT_EQ(slot_table_find(40, 1), 1) << "the first free slot";
  EXPECT_EQ(slot_keys[1], 40);
  EXPECT_EQ(slot_values[1], 0);
  EXPECT_EQ(slot_table_find(40, 0), 1);

  slot_values[1] = 1;
  slot_values[2] = 1;
  EXPECT_EQ(slot_table_find(50, 1), MNG_ERR_FULL);
  EXPECT_EQ(slot_table_find(50, 0), MNG_ERR_FULL);
  EXPECT_EQ(slot_table_find(10, 0), 0) << "a full table still finds its keys";
}

TEST_F(SlotsTest, FreeAllReleasesTheTableOrOnlyClearsItsValues) {
  make_table({{10, 1}, {20, 2}});

  EXPECT_EQ(proc_free_all(0), MNG_OK);
  EXPECT_EQ(slot_capacity, 2);
  EXPECT_EQ(slot_keys[0], 10);
  EXPECT_EQ(slot_keys[1], 20);
  EXPECT_EQ(slot_values[0], 0);
  EXPECT_EQ(slot_values[1], 0);

  EXPECT_EQ(proc_free_all(1), MNG_OK);
  expect_no_table();
}

}  // namespace
