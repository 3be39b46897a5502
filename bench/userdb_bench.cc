// Micro-benchmarks of the two costs every request pays in proportion to a
// size: the user lookup against the number of users U (a bucket chain holds
// about U / 503 users, each read with a seek and a buffered read), and the
// registry sweep against the number of registered processes R (one
// kill(pid, 0) each, then the pid list file rewritten).
//
// The sweep writes the daemon's fixed pid list path, so main enters a
// private mount namespace with a fresh /run first; without one the sweep
// benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_sandbox.h"
#include "bench/sleepers.h"
#include "bench/user_names.h"
#include "registry/proc.h"
#include "tests/support/files.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"
#include "userdb/lookup.h"

namespace {

constexpr int NAME_SAMPLES = 1024;

struct UserFile {
  std::string path;
  std::string bytes;
  double users_walked = 0;  // mean users read per lookup of a present user
};

std::string temp_dir;

// A user-info file of users bench users, made once per size.
const UserFile& user_file(long users) {
  static std::map<long, UserFile> files;
  auto found = files.find(users);
  if (found != files.end()) return found->second;
  UserInfoFileBuilder builder;
  for (long i = 0; i < users; ++i) builder.add(bench_user_name(i));
  std::string bytes = builder.build();
  UserFile f;
  f.path = temp_dir + "/userinfo-" + std::to_string(users) + ".dat";
  f.bytes = bytes;
  write_file(f.path, bytes, 0600);
  // Users before a user in its chain, plus itself, averaged over all users.
  std::map<uint32_t, long> depth;
  for (uint32_t b = 0; b < udb_fixture::BUCKETS; ++b) {
    long d = 0;
    for (uint32_t p = be32_at(bytes, 36 + 4 * b); p != 0; p = be32_at(bytes, p + NEXT_USER)) {
      depth[p] = ++d;
    }
  }
  double sum = 0;
  for (const auto& [pos, d] : depth) sum += static_cast<double>(d);
  f.users_walked = depth.empty() ? 0 : sum / static_cast<double>(depth.size());
  return files[users] = f;
}

std::vector<std::string> sample_names(long users, bool present) {
  std::mt19937_64 rng(42);
  std::vector<std::string> names;
  for (int i = 0; i < NAME_SAMPLES; ++i) {
    long index = static_cast<long>(rng() % static_cast<uint64_t>(users));
    // An absent name of the same shape lands in a chain of the same length.
    names.push_back(present ? bench_user_name(index) : bench_user_name(index) + "z");
  }
  return names;
}

void use_file(const UserFile& f) {
  snprintf(userinfo_path, sizeof userinfo_path, "%s", f.path.c_str());
}

enum class Lookup { OPENS_FILE, OPEN_STREAM, ABSENT };

// Lookups of sampled names: present ones found or absent ones missed,
// with the file opened by each lookup or kept open by the caller.
void run_lookups(benchmark::State& state, Lookup how) {
  const UserFile& f = user_file(state.range(0));
  use_file(f);
  UniqueFile stream;
  if (how == Lookup::OPEN_STREAM) {
    stream.reset(udb_open(0));
    if (!stream) {
      state.SkipWithError("cannot open the user-info file");
      return;
    }
  }
  const ResultCode expected = how == Lookup::ABSENT ? MNG_ERR_NOUSER : MNG_OK;
  std::vector<std::string> names = sample_names(state.range(0), how != Lookup::ABSENT);
  size_t i = 0;
  for (auto _ : state) {
    ResultCode status = MNG_OK;
    uint32_t pos = udb_lookup(stream.get(), names[i++ % names.size()].c_str(), nullptr, &status,
                              nullptr, nullptr);
    if (status != expected) {
      state.SkipWithError("a lookup gave an unexpected status");
      break;
    }
    benchmark::DoNotOptimize(pos);
  }
  if (how != Lookup::ABSENT) state.counters["users_walked"] = f.users_walked;
}

// As the attach request does it: the lookup opens and closes the file.
void BM_udb_lookup(benchmark::State& state) { run_lookups(state, Lookup::OPENS_FILE); }
// The walk alone, on a stream the caller keeps open (add, delete, prepare).
void BM_udb_lookup_open_stream(benchmark::State& state) { run_lookups(state, Lookup::OPEN_STREAM); }
// A name that is not there walks its whole chain, as every add does.
void BM_udb_lookup_absent(benchmark::State& state) { run_lookups(state, Lookup::ABSENT); }

// Positions of the records a lookup of name reads in bytes (the first
// record of each user before it in its chain, and its own), as the
// user-info file lays them out; bench names take one record each.
std::vector<uint32_t> chain_to(const std::string& bytes, const std::string& name) {
  std::vector<uint32_t> read;
  for (uint32_t p = be32_at(bytes, bucket_offset(name)); p != 0; p = be32_at(bytes, p + NEXT_USER)) {
    read.push_back(p);
    if (strncmp(bytes.data() + p + NAME_PART, name.c_str(), udb_fixture::NAME_PART_SIZE) == 0) break;
  }
  return read;
}

// The floors of a lookup: the records it reads, each with one positioned
// read of 80 bytes (read_floor), or each costing an empty system call
// (null_floor). Against udb_lookup_open_stream, they show what the walk
// adds to the reads it cannot do without.
void run_floor(benchmark::State& state, bool reads) {
  const UserFile& f = user_file(state.range(0));
  UniqueFd fd(open(f.path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
  std::vector<std::vector<uint32_t>> chains;
  for (const std::string& name : sample_names(state.range(0), true)) {
    chains.push_back(chain_to(f.bytes, name));
  }
  size_t i = 0;
  unsigned char record[80];
  for (auto _ : state) {
    for (uint32_t pos : chains[i++ % chains.size()]) {
      if (reads) {
        benchmark::DoNotOptimize(pread(fd.get(), record, sizeof record, pos));
      } else {
        benchmark::DoNotOptimize(syscall(SYS_getppid));
      }
    }
  }
}

void BM_read_floor(benchmark::State& state) { run_floor(state, true); }
void BM_null_floor(benchmark::State& state) { run_floor(state, false); }

// Registers R live sleeping processes and the benchmark itself.
bool fill_registry(benchmark::State& state, Sleepers* sleepers) {
  proc_free_all(1);
  if (!sleepers->spawn(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot fork the sleeping processes");
    return false;
  }
  for (pid_t p : sleepers->pids()) proc_find(static_cast<int32_t>(p), 1, nullptr);
  proc_find(static_cast<int32_t>(getpid()), 1, nullptr);
  return true;
}

// What every request runs: a normal sweep for the caller.
void BM_proc_sweep(benchmark::State& state) {
  Sleepers sleepers;
  if (!fill_registry(state, &sleepers)) return;
  const int32_t self = static_cast<int32_t>(getpid());
  for (auto _ : state) proc_sweep(self, 0);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(state.range(0) + 1), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
  proc_free_all(1);
}

// The sweep's two parts apart: the liveness tests ...
void BM_liveness_tests(benchmark::State& state) {
  Sleepers sleepers;
  if (!fill_registry(state, &sleepers)) return;
  for (auto _ : state) {
    int alive = 0;
    for (ProcessEntry* e = proc_head; e != nullptr; e = e->next) alive += kill(e->pid, 0) == 0;
    benchmark::DoNotOptimize(alive);
  }
  proc_free_all(1);
}

// ... and the pid list file.
void BM_proc_save(benchmark::State& state) {
  Sleepers sleepers;
  if (!fill_registry(state, &sleepers)) return;
  for (auto _ : state) benchmark::DoNotOptimize(proc_save());
  proc_free_all(1);
}

// The floor the liveness tests stand on: one system call that does nothing.
void BM_null_syscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}

void register_lookups() {
  for (auto* bm :
       {benchmark::RegisterBenchmark("udb_lookup", BM_udb_lookup),
        benchmark::RegisterBenchmark("udb_lookup_open_stream", BM_udb_lookup_open_stream),
        benchmark::RegisterBenchmark("udb_lookup_absent", BM_udb_lookup_absent),
        benchmark::RegisterBenchmark("read_floor", BM_read_floor),
        benchmark::RegisterBenchmark("null_floor", BM_null_floor)}) {
    bm->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("U");
  }
  benchmark::RegisterBenchmark("null_syscall", BM_null_syscall);
}

void register_sweeps() {
  for (auto* bm : {benchmark::RegisterBenchmark("proc_sweep", BM_proc_sweep),
                   benchmark::RegisterBenchmark("liveness_tests", BM_liveness_tests),
                   benchmark::RegisterBenchmark("proc_save", BM_proc_save)}) {
    bm->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->ArgName("R");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  temp_dir = make_temp_dir();
  register_lookups();
  std::string why;
  if (bench_enter_sandbox(&why) && make_dirs("/var/run/vimuserver", 0700)) {
    register_sweeps();
  } else {
    fprintf(stderr, "proc_sweep benchmarks skipped: %s\n", why.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree(temp_dir);
  return 0;
}
