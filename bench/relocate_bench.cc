// Micro-benchmark of the settings relocation of one user: a fresh settings
// file copied from the originals, every dictionary-set and style entry read
// and rewritten through the settings file access (which converts the
// section and key names on each access), and the dictionaries placed.
// Runs in a private mount namespace with the sample shared files on tmpfs,
// so the figure is the work, not the disk.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_sandbox.h"
#include "tests/support/files.h"
#include "userdir/relocate.h"
#include "userdir/userdir.h"

namespace {

constexpr char USER[] = "benchuser";

std::string user_dir() {
  char dir[PATH_BUFFER_SIZE];
  return user_dir_path(USER, dir) > 0 ? dir : "";
}

// Removes every entry of the user's directory, leaving it empty.
void empty_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + name).c_str());
  }
  closedir(d);
}

// The steady case: the settings file was deleted, the dictionaries are
// still in the directory, so only the file is rewritten.
void BM_settings_relocate(benchmark::State& state) {
  std::string dir = user_dir();
  if (user_dir_create(USER, "") != MNG_OK) {
    state.SkipWithError("cannot create the user directory");
    return;
  }
  for (auto _ : state) {
    if (settings_relocate(USER, dir.c_str()) != MNG_OK) {
      state.SkipWithError("settings_relocate failed");
      break;
    }
  }
  user_dir_remove(USER, "");
}

// An empty directory: every dictionary is copied or linked as well.
void BM_settings_relocate_empty_dir(benchmark::State& state) {
  std::string dir = user_dir();
  if (user_dir_create(USER, "") != MNG_OK) {
    state.SkipWithError("cannot create the user directory");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    empty_dir(dir);
    state.ResumeTiming();
    if (settings_relocate(USER, dir.c_str()) != MNG_OK) {
      state.SkipWithError("settings_relocate failed");
      break;
    }
  }
  user_dir_remove(USER, "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string why;
  if (!bench_enter_sandbox(&why)) {
    fprintf(stderr, "relocate benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  if (!bench_install_samples(VIMU_BENCH_SAMPLES)) {
    fprintf(stderr, "relocate benchmarks skipped: the sample files could not be installed\n");
    return 0;
  }
  benchmark::RegisterBenchmark("settings_relocate", BM_settings_relocate);
  benchmark::RegisterBenchmark("settings_relocate_empty_dir", BM_settings_relocate_empty_dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
