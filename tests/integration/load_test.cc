// Many client processes at once, each with its own users: every request
// gets its right answer, and the registry and the database are consistent
// afterwards. The daemon's memory from one run to the next is checked by
// tests/memory/.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "tests/integration/load.h"

namespace {

using namespace load_clients;

TEST_F(LoadTest, ManyClientsGetTheirOwnResultsAndLeaveRegistryAndDatabaseSound) {
  const Load load = run_load();

  // The pid list holds the last caller and live processes, none of the clients.
  std::string pids = read_file(PID_LIST);
  ASSERT_EQ(pids.size() % 4, 0u);
  std::set<pid_t> listed;
  for (size_t i = 0; i < pids.size(); i += 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(pids.data() + i);
    pid_t pid = static_cast<pid_t>(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    listed.insert(pid);
    EXPECT_TRUE(pid == load.last_caller || kill(pid, 0) == 0) << "dead pid " << pid << " listed";
  }
  EXPECT_TRUE(listed.count(load.last_caller));

  // The database holds exactly what the clients left, and names held by
  // clients that have gone do not block their deletion.
  ToolRun check = run_ctl({"check"});
  EXPECT_EQ(check.status, 0) << check.output;
  std::set<std::string> expected{REFERENCE};
  int held_at_exit = 0;
  for (const std::vector<Report>* run : {&load.warm_up, &load.reports}) {
    for (const Report& r : *run) {
      for (int j = 0; j < NAMES; ++j) {
        if (r.present & (1u << j)) expected.insert(client_name(r.client, j));
      }
      held_at_exit += __builtin_popcount(r.held & r.present);
    }
  }
  int status = -1;
  EXPECT_EQ(listed_users(&status), expected);
  EXPECT_EQ(status, 0);
  EXPECT_GT(held_at_exit, 0);
  for (const std::string& name : expected) {
    if (name == REFERENCE) continue;
    EXPECT_EQ(result_of(del(name)), MNG_OK) << name;
  }
  EXPECT_EQ(listed_users(&status), std::set<std::string>{REFERENCE});
  EXPECT_TRUE(leftovers(USERS).empty());

  long requests = 0;
  for (const Report& r : load.reports) requests += r.requests;
  EXPECT_EQ(requests, static_cast<long>(CLIENTS) * REQUESTS);
  std::printf("clients: %d x %d requests: %ld answered; names held by exited clients: %d; daemon "
              "memory: %ld KiB after the warm-up, %ld KiB after the run, peak %ld KiB\n",
              CLIENTS, REQUESTS, requests, held_at_exit, load.warmed.rss_kb, load.after.rss_kb,
              load.after.peak_kb);
}

}  // namespace
