// vimumngdaemon: the user-management daemon. Started by root with no
// arguments; --help and --version answer and start nothing, and anything
// else is refused before any file is touched.
#include <getopt.h>

#include <cstdio>

#include "base/printable.h"
#include "daemon/startup.h"

#ifndef VIMU_VERSION
#define VIMU_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_BAD_USAGE = 2;  // as GNU tools give for bad usage

void usage(FILE* to) {
  fputs("usage: vimumngdaemon [--help] [--version]\n"
        "Run by root with no arguments, it starts the daemon; see vimumngdaemon(8).\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
  argv[0] = const_cast<char*>("vimumngdaemon");  // the name getopt's messages give
  const option long_options[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  bool help = false;
  bool version = false;
  for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'h': help = true; break;
      case 'V': version = true; break;
      default:
        usage(stderr);
        return EXIT_BAD_USAGE;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "vimumngdaemon: takes no arguments, but was given %s\n", quoted_text(argv[optind]).c_str());
    usage(stderr);
    return EXIT_BAD_USAGE;
  }
  if (help) {
    usage(stdout);
    return 0;
  }
  if (version) {
    printf("vimumngdaemon %s\n", VIMU_VERSION);
    return 0;
  }
  return daemon_main();
}
