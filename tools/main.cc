// vimumngctl: the administrator's tool. Parses the command line and hands
// over to one command; see vimumngctl(1).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tools/commands.h"
#include "tools/setup.h"

#ifndef VIMU_SAMPLES_FROM_BIN
#define VIMU_SAMPLES_FROM_BIN "../share/vimumngdaemon"
#endif

namespace {

struct Options {
  std::vector<const char*> operands;
  const char* samples = nullptr;
};

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* details;
  int operands;       // how many operands it takes
  bool has_samples;   // accepts --samples DIR
  int (*run)(const Options& options);
};

// The installed samples lie beside the tool: <prefix>/share/vimumngdaemon/.
std::string installed_samples() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == nullptr) return "";
  slash[1] = '\0';
  return std::string(self) + VIMU_SAMPLES_FROM_BIN + "/";
}

int run_add(const Options& o) { return cmd_add(o.operands[0]); }
int run_delete(const Options& o) { return cmd_delete(o.operands[0]); }
int run_prepare(const Options& o) { return cmd_prepare(o.operands[0]); }
int run_info(const Options&) { return cmd_info(); }
int run_stop(const Options&) { return cmd_stop(STOP_WAIT_MS); }
int run_list(const Options&) { return cmd_list(USERINFO_FILE, PATHINFO_FILE); }
int run_check(const Options&) { return cmd_check(USERINFO_FILE, PATHINFO_FILE); }
int run_setup(const Options& o) {
  return cmd_setup(setup_paths(o.samples != nullptr ? o.samples : installed_samples()));
}

const Command COMMANDS[] = {
    {"add", "add NAME", "add a user",
     "Adds the user NAME to the database; the daemon creates the user's directory\n"
     "from the installed originals. Prints \"added NAME\".\n",
     1, false, run_add},
    {"delete", "delete NAME", "delete a user",
     "Deletes the user NAME and removes the user's directory. Refused with\n"
     "MNG_ERR_BUSY while a client process holds the name. Prints \"deleted NAME\".\n",
     1, false, run_delete},
    {"prepare", "prepare NAME", "put the user's settings file in place; prints the directory",
     "Makes sure the user's settings file is in the user's directory, writing a\n"
     "fresh one that points at the user's own dictionaries when it is missing.\n"
     "Prints the user's directory.\n",
     1, false, run_prepare},
    {"info", "info", "server directory, format version, slot capacity, host name",
     "Asks the daemon for the server library directory, the database format\n"
     "version, the slot capacity and the host name; prints one line each.\n",
     0, false, run_info},
    {"stop", "stop", "stop the daemon and wait until its socket is gone",
     "Sends the stop request and waits up to 10 seconds for the daemon to remove\n"
     "its socket file. Prints \"stopped\".\n",
     0, false, run_stop},
    {"list", "list", "the users in the database, one name per line (read-only)",
     "Reads the user database directly (no daemon needed) and prints every user\n"
     "reachable from its hash buckets, one per line. Control bytes and \"\\\" in a\n"
     "name are shown as \\xHH and \\\\. Exit status 1 when the database is damaged.\n",
     0, false, run_list},
    {"check", "check", "read-only integrity check of both database files",
     "Checks both headers, every bucket chain and record chain, the free list and\n"
     "the directory positions; reports cycles, records reached twice, records both\n"
     "in use and free, and whole records reachable from nowhere. One line per\n"
     "fault; a partial record at the end of the file that nothing points to is a\n"
     "note. Exit status 0 only when the database is sound.\n",
     0, false, run_check},
    {"setup", "setup [--samples DIR]", "first-time set-up: system directory, empty database, samples",
     "Creates /var/opt/vimuzo/system/ (mode 0755) and an empty user database in\n"
     "it, and copies the sample originals and system dictionaries into\n"
     "/opt/vimuzo/share/original/ and systemdic/ when those are missing or empty.\n"
     "Never overwrites anything. --samples DIR takes the samples from DIR\n"
     "(holding original/ and systemdic/) instead of the installed ones.\n",
     0, true, run_setup},
};

void print_tool_help(FILE* out) {
  fprintf(out, "usage: vimumngctl COMMAND [ARGUMENTS]\n"
               "       vimumngctl COMMAND --help\n\ncommands:\n");
  for (const auto& c : COMMANDS) fprintf(out, "  %-22s %s\n", c.synopsis, c.summary);
  fprintf(out, "\nExit status: 0 success, 1 failure result, 2 bad usage or daemon unreachable.\n");
}

int usage_error(const char* message, const Command* command) {
  if (command != nullptr) {
    fprintf(stderr, "vimumngctl %s: %s\nusage: vimumngctl %s\n", command->name, message,
            command->synopsis);
  } else {
    fprintf(stderr, "vimumngctl: %s\n", message);
    print_tool_help(stderr);
  }
  return TOOL_EXIT_USAGE;
}

// Parses the arguments after the command's name; -1 when they are
// complete, else the exit status to end with.
int parse(const Command& command, int argc, char** argv, Options* options) {
  bool operands_only = false;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (!operands_only && arg[0] == '-') {
      if (strcmp(arg, "--") == 0) {
        operands_only = true;
      } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
        printf("usage: vimumngctl %s\n\n%s", command.synopsis, command.details);
        return TOOL_EXIT_OK;
      } else if (command.has_samples && strcmp(arg, "--samples") == 0 && i + 1 < argc) {
        options->samples = argv[++i];
      } else {
        return usage_error((std::string("unknown option ") + arg).c_str(), &command);
      }
      continue;
    }
    options->operands.push_back(arg);
  }
  if (static_cast<int>(options->operands.size()) != command.operands) {
    return usage_error(command.operands == 0 ? "takes no operands" : "needs one user name",
                       &command);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given", nullptr);
  const char* name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
    print_tool_help(stdout);
    return TOOL_EXIT_OK;
  }
  for (const auto& command : COMMANDS) {
    if (strcmp(name, command.name) != 0) continue;
    Options options;
    int status = parse(command, argc - 2, argv + 2, &options);
    return status >= 0 ? status : command.run(options);
  }
  return usage_error((std::string("unknown command ") + name).c_str(), nullptr);
}
