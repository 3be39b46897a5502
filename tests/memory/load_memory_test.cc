// The daemon's memory under load, run once in CI under its own label
// (memory) rather than in every run of the suite: it takes the longest of
// all the tests. Built with -DVIMU_MEMORY_CHECK=ON, never under the
// sanitizers, whose own allocations vary.
#include "tests/integration/load.h"

namespace {

using namespace load_clients;

constexpr long MEMORY_TOLERANCE_KB = 64;

// The daemon's memory must not creep under load. The first run settles
// the allocator: how far its arena grows past the warm-up (50 to 80 KiB)
// depends on how the requests happen to interleave, so comparing with the
// warm-up fails now and then with nothing wrong. A second run of the same
// load must add no more than the tolerance; a leak of even one small
// block per request adds several times that.
TEST_F(LoadTest, MemoryAfterASecondRunIsWhatItWasAfterTheFirst) {
  const Load first = run_load();
  ASSERT_GT(first.after.anon_kb, 0);
  run_clients(2 * CLIENTS, REQUESTS);  // clients of their own, as the first run's were
  EXPECT_EQ(result_of(info(dead_pid())), MNG_OK);
  const Memory second = memory_of(sandbox::daemon_pid());
  EXPECT_LE(second.anon_kb, first.after.anon_kb + MEMORY_TOLERANCE_KB)
      << "anonymous " << first.warmed.anon_kb << " KiB after the warm-up, " << first.after.anon_kb
      << " after the first run, " << second.anon_kb << " after the second";
}

}  // namespace
