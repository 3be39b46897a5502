// vimumngctl: the administrator's tool. Parses the command line as GNU
// tools do (getopt_long: options anywhere, "--opt=value", "--" ends them)
// and hands over to one command; see vimumngctl(1).
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "base/printable.h"
#include "tools/service.h"
#include "tools/setup.h"

#ifndef VIMU_SAMPLES_FROM_BIN
// The build may set these paths, but they must stay relative: installed() puts the directory of
// the running program in front of them. A tool in /usr/bin looks for its samples in
// /usr/bin/../share/vimumngdaemon.
#define VIMU_SAMPLES_FROM_BIN "../share/vimumngdaemon"
#endif
#ifndef VIMU_DAEMON_FROM_BIN
// Must be a string literal, because run_start joins it to "/vimumngdaemon" at compile time.
#define VIMU_DAEMON_FROM_BIN "../sbin"
#endif
#ifndef VIMU_VERSION
#define VIMU_VERSION "unknown"
#endif

namespace {

// The options a command may take.
enum : unsigned {
  // One bit each, so that the options given and the options a command takes can be compared with a
  // mask. A new option needs a free bit here, a row in LONG_OPTIONS, a case in run and a row in
  // OPTION_NAMES; without the last, commands that do not take it would ignore it silently.
  OPT_JSON = 1, OPT_FORCE = 2, OPT_DRY_RUN = 4, OPT_SAMPLES = 8, OPT_REMOVE_STRAYS = 16, OPT_ONLY_PID = 32
};

// The parsed command line as the run_ functions get it. The pointers lead into argv, so nothing
// here is owned or freed.
struct Options {
  std::vector<const char*> operands;  // after the command's name
  unsigned given = 0;
  // Null unless the option was given; the same holds for only_pid.
  const char* samples = nullptr;
  const char* only_pid = nullptr;
  bool json() const { return (given & OPT_JSON) != 0; }
};

// One row of the command table. run checks the options and the operand count against it before it
// calls the handler, so the handlers do not check them again.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* details;
  // Both bounds are inclusive; 0 and 1 make the operand optional.
  int min_operands;
  int max_operands;
  // Read only when too few operands were given, so it may be null where min_operands is 0 and must
  // be set otherwise.
  const char* operand;  // what a missing operand is called
  unsigned options;
  int (*run)(const Options& options);
};

// A file installed beside the tool: <prefix>/bin/<relative>.
std::string installed(const char* relative) {
  // readlink writes no NUL, so one byte is held back for the terminator set below.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without a usable link the relative path is returned as it is, and then counts from the current
  // directory.
  if (n <= 0) return relative;
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == nullptr) return relative;
  // Cuts after the last slash and keeps it: /usr/bin/vimumngctl becomes /usr/bin/. The write stays
  // inside self, since the slash is at most at n - 1 and self[n] is the terminator.
  slash[1] = '\0';
  return std::string(self) + relative;
}

// For operands that may be left out: null tells the command that none was given, as with dump and
// no FILE.
const char* operand(const Options& o, size_t i) { return i < o.operands.size() ? o.operands[i] : nullptr; }

// Indexing operands[0] without a test relies on the table row of the command having min_operands
// 1; lowering that bound would read past an empty vector.
int run_add(const Options& o) { return cmd_add(o.operands[0], (o.given & OPT_FORCE) != 0); }
int run_delete(const Options& o) { return cmd_delete(o.operands[0]); }
int run_prepare(const Options& o) { return cmd_prepare(o.operands[0]); }
int run_info(const Options& o) { return cmd_info(o.json()); }
// Where systemd runs the machine and knows the unit, start and stop go
// through it: a daemon it did not start would defeat the unit.
int run_start(const Options&) {
  if (service_in_charge()) return service_start();
  return cmd_start(installed(VIMU_DAEMON_FROM_BIN "/vimumngdaemon"));
}
int run_stop(const Options& o) {
  // The pid case comes first because it must not go through systemctl: the unit's own stop uses
  // it, and would otherwise ask for the stop of the unit again.
  if (o.only_pid != nullptr) return stop_only(o.only_pid, STOP_WAIT_MS);
  if (service_in_charge()) return service_stop(STOP_WAIT_MS);
  return cmd_stop(STOP_WAIT_MS);
}
int run_status(const Options& o) { return cmd_status(o.json()); }
int run_list(const Options& o) { return cmd_list(USERINFO_FILE, PATHINFO_FILE, o.json()); }
int run_check(const Options& o) { return cmd_check(USERINFO_FILE, PATHINFO_FILE, o.json(), USERS_DIR); }
int run_dump(const Options& o) { return cmd_dump(operand(o, 0)); }
int run_restore(const Options& o) { return cmd_restore(o.operands[0], (o.given & OPT_DRY_RUN) != 0); }
int run_repair(const Options& o) {
  return cmd_repair((o.given & OPT_DRY_RUN) != 0, (o.given & OPT_REMOVE_STRAYS) != 0);
}
// Declared ahead because the table names run_help, while run_help itself searches the table
// through find_command.
int run_help(const Options& o);
int run_setup(const Options& o) {
  return cmd_setup(setup_paths(o.samples != nullptr ? o.samples : installed(VIMU_SAMPLES_FROM_BIN)));
}

// The order of the rows is the order of the list in the help. Names must be unique, since
// find_command takes the first match. details is printed as it stands, so it carries its own line
// breaks, the last one included.
const Command COMMANDS[] = {
    {"add", "add [--force] NAME", "add a user",
     "Adds the user NAME to the database; the daemon creates the user's directory\n"
     "/var/opt/vimuzo/users/NAME/ from the installed originals and gives it to the\n"
     "system account NAME or, without one, to \"nobody\". Prints \"added NAME\".\n"
     "Refused unless --force is given (exit status 5), and added with a warning\n"
     "when it is: names holding control bytes, names whose directory name would be\n"
     "longer than the file system's 255 bytes, and names holding a byte that is no\n"
     "character of EUC-JP (such as most names written in UTF-8), whose directory\n"
     "the settings file cannot name; the message names the byte. A directory that\n"
     "exists already, or is another user's, is refused (exit status 9), and the\n"
     "message says what holds it.\n",
     1, 1, "NAME", OPT_FORCE, run_add},
    {"delete", "delete NAME", "delete a user",
     "Deletes the user NAME and removes the user's directory. Refused while a client\n"
     "process holds the name (exit status 8); the message names the processes.\n"
     "Prints \"deleted NAME\". A user that does not exist gives exit status 6.\n",
     1, 1, "NAME", 0, run_delete},
    {"prepare", "prepare NAME", "put the user's settings file in place; prints the directory",
     "Makes sure the user's settings file is in the user's directory, writing a\n"
     "fresh one that points at the user's own dictionaries when it is missing.\n"
     "Prints the user's directory. A directory that the settings file cannot name\n"
     "(MNG_ERR_DIRNAME) is refused and nothing is written.\n",
     1, 1, "NAME", 0, run_prepare},
    {"info", "info [--json]", "server directory, format version, slot capacity, host name",
     "Asks the daemon for the server library directory, the database format\n"
     "version, the slot capacity and the host name; prints one line each, or one\n"
     "JSON document with --json. The slot capacity is the size of the slot table\n"
     "that client programs of the library keep; the daemon keeps none, so it says 0.\n",
     0, 0, nullptr, OPT_JSON, run_info},
    {"start", "start", "start the daemon; explains a failed start",
     "Runs the installed vimumngdaemon and reports how the start went: the daemon's\n"
     "pid, or in words why it did not start (no database, another format version,\n"
     "not root). A daemon that runs already is no failure. On a machine that\n"
     "systemd runs and that has vimumngdaemon.service, the start goes through the\n"
     "unit (systemctl start vimumngdaemon.service).\n",
     0, 0, nullptr, 0, run_start},
    {"stop", "stop [--only-pid PID]", "stop the daemon and wait until its socket is gone",
     "Sends the stop request and waits up to 10 seconds for the daemon to remove\n"
     "its socket file. Prints \"stopped\", or \"vimumngdaemon is not running\" (exit\n"
     "status 0) when no daemon runs. A daemon whose socket is gone (removed, or\n"
     "another file in its place) is ended with SIGTERM to the holder of its running\n"
     "lock, which is safe since every change is journaled. On a machine that\n"
     "systemd runs, an active\n"
     "vimumngdaemon.service is stopped through systemctl first. --only-pid=PID sends\n"
     "the request only when the serving daemon is PID, and never through the unit\n"
     "(the unit's own stop).\n",
     0, 0, nullptr, OPT_ONLY_PID, run_stop},
    {"status", "status [--json]", "whether the daemon runs, since when, its clients",
     "Prints whether the daemon runs, its pid and since when, and every registered\n"
     "client process with the user names it holds (this command's own process left\n"
     "out). Exit status 3 when the daemon does not run; 1 when it runs but its\n"
     "socket is gone (the message says how to mend that) or it is too old to\n"
     "answer the status request.\n",
     0, 0, nullptr, OPT_JSON, run_status},
    {"list", "list [--json]", "the users in the database, one name per line (read-only)",
     "Reads the user database directly (no daemon needed) and prints every user\n"
     "reachable from its hash buckets, one per line. Control bytes and \"\\\" in a\n"
     "name are shown as \\xHH and \\\\. With --json, one JSON document with each\n"
     "user's name and directory. Exit status 1 when the database is damaged or\n"
     "cannot be read.\n",
     0, 0, nullptr, OPT_JSON, run_list},
    {"check", "check [--json]", "read-only integrity check of both database files",
     "Checks both headers, every bucket chain and record chain, the free list and\n"
     "the directory positions; reports cycles, records reached twice, records both\n"
     "in use and free, and whole records reachable from nowhere. One line per\n"
     "fault; a partial record at the end of the file that nothing points to is a\n"
     "note. A file that cannot be read is said so, never called damaged. Exit\n"
     "status 0 only when the database is sound.\n",
     0, 0, nullptr, OPT_JSON, run_check},
    {"dump", "dump [FILE]", "export the register of users, one user a line",
     "Writes a consistent, versioned text export of the register of users to FILE\n"
     "(replaced whole, mode 0600) or to standard output: one user a line, names\n"
     "escaped as list shows them, an end line with the count. FILE never lies in\n"
     "a directory of the service, and an existing FILE is replaced only when it is\n"
     "empty or an earlier dump. Works while the\n"
     "daemon serves. Exit status 1 when the database is damaged: the dump then\n"
     "holds every whole user that can be reached.\n",
     0, 1, nullptr, 0, run_dump},
    {"restore", "restore [--dry-run] FILE", "rebuild the user database from a dump (daemon stopped)",
     "With the daemon stopped, builds a new user-info file from the dump FILE,\n"
     "checks it, keeps the old file beside it as a backup and puts the new one in\n"
     "place atomically. First says how many users of the current register it\n"
     "keeps, drops (by name when few) and adds. User directories are left as\n"
     "they are. --dry-run only tells what it would do, daemon running or not.\n",
     1, 1, "FILE", OPT_DRY_RUN, run_restore},
    {"repair", "repair [--dry-run] [--remove-stray-dirs]", "salvage a damaged user database (daemon stopped)",
     "With the daemon stopped, rebuilds the user-info file from the users whose\n"
     "records agree, with fresh chains and an empty free list. Everything else\n"
     "goes, with the reason, to a lost-and-found dump beside the database that\n"
     "restore reads. Prints each user kept and each entry lost, keeps the damaged\n"
     "file as a backup and puts the new one in place atomically; exit status 1\n"
     "when anything went to lost-and-found. Lists the directories in\n"
     "/var/opt/vimuzo/users/ that belong to no user (an interrupted add or delete\n"
     "leaves them; they may hold a user's files) and removes them only with\n"
     "--remove-stray-dirs. --dry-run only tells what it would do.\n",
     0, 0, nullptr, OPT_DRY_RUN | OPT_REMOVE_STRAYS, run_repair},
    {"setup", "setup [--samples DIR]", "first-time set-up: system directory, empty database, samples",
     "Creates /var/opt/vimuzo/system/ and /var/opt/vimuzo/users/ (mode 0755) and an\n"
     "empty user database, and copies the sample originals and system dictionaries\n"
     "into /opt/vimuzo/share/original/ and systemdic/ when those are missing or\n"
     "empty. Never overwrites anything. --samples DIR takes the samples from DIR\n"
     "(holding original/ and systemdic/) instead of the installed ones.\n",
     0, 0, nullptr, OPT_SAMPLES, run_setup},
    {"help", "help [COMMAND]", "the list of commands, or what one command does",
     "Prints the list of commands, or the usage and the description of COMMAND;\n"
     "the same as --help. vimumngctl(1) tells more.\n",
     0, 1, nullptr, 0, run_help},
};

// Names must match in full; unlike long options, which getopt_long takes in any unambiguous short
// form, "stat" does not find status. The result points into the constant table and stays valid.
const Command* find_command(const char* name) {
  for (const auto& c : COMMANDS) {
    if (strcmp(name, c.name) == 0) return &c;
  }
  return nullptr;
}

void print_tool_help() {
  printf("usage: vimumngctl [--help] [--version] COMMAND [OPTIONS] [ARGUMENTS]\n"
         "       vimumngctl help COMMAND\n\ncommands:\n");
  // The width is that of the longest synopsis, so the summaries line up. With the present table
  // that is repair's 40 characters, and "add [--force] NAME" with its 18 is padded by 22. The cast
  // is needed because printf's * takes an int.
  int width = 0;
  for (const auto& c : COMMANDS) width = std::max(width, static_cast<int>(strlen(c.synopsis)));
  for (const auto& c : COMMANDS) printf("  %-*s  %s\n", width, c.synopsis, c.summary);
  printf("\nexit status:\n");
  for (const ExitStatus& e : EXIT_STATUSES) printf("  %d  %s\n", e.status, e.meaning);
  printf("\nSee vimumngctl(1).\n");
}

void print_command_help(const Command& c) { printf("usage: vimumngctl %s\n\n%s", c.synopsis, c.details); }

// "vimumngctl: MESSAGE" and where to read more, as GNU tools say it.
int usage_error(const Command* command, const std::string& message) {
  // Flushed first so that text already printed comes before the message when both streams go to
  // the same place.
  fflush(stdout);
  // The name carries its own trailing space, which gives 'vimumngctl stop --help' for a known
  // command and 'vimumngctl --help' when command is null. The temporary string lives until fprintf
  // returns, so its c_str() may be passed.
  fprintf(stderr, "vimumngctl: %s\nTry 'vimumngctl %s--help' for more information.\n", message.c_str(),
          command != nullptr ? (std::string(command->name) + " ").c_str() : "");
  return TOOL_EXIT_USAGE;
}

std::string quoted(const char* word) { return quoted_text(word); }

int run_help(const Options& o) {
  if (o.operands.empty()) {
    print_tool_help();
    return TOOL_EXIT_OK;
  }
  // An unknown name is a usage error rather than a reason to print the list, so a script sees a
  // failing status. There is no row to refer to, hence the null command.
  const Command* asked = find_command(o.operands[0]);
  if (asked == nullptr) return usage_error(nullptr, "unknown command " + quoted(o.operands[0]));
  print_command_help(*asked);
  return TOOL_EXIT_OK;
}

// With a null flag getopt_long returns the letter in the last column, which must match a case in
// run. Apart from h these letters are no short options: "-j" is refused because run passes only
// "h" as the short ones. The row of zeros ends the table.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, 'j'},        {"force", no_argument, nullptr, 'f'},
    {"dry-run", no_argument, nullptr, 'n'},     {"samples", required_argument, nullptr, 's'},
    {"remove-stray-dirs", no_argument, nullptr, 'r'},
    {"only-pid", required_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};

// Ties an option's bit to the spelling used in the message that a command does not take it.
struct Given {
  unsigned bit;
  const char* name;
};
constexpr Given OPTION_NAMES[] = {
    {OPT_JSON, "--json"}, {OPT_FORCE, "--force"}, {OPT_DRY_RUN, "--dry-run"}, {OPT_SAMPLES, "--samples"},
    {OPT_REMOVE_STRAYS, "--remove-stray-dirs"}, {OPT_ONLY_PID, "--only-pid"}};

// Works in a fixed order: all options are read first, then --version, the command's name, --help,
// the fit of the options and the number of operands are dealt with, and only then does the command
// run. A usage error therefore never leaves a command half done.
int run(int argc, char** argv) {
  argv[0] = const_cast<char*>("vimumngctl");  // the name getopt's messages give
  Options options;
  bool help = false;
  bool version = false;
  // Lets getopt_long print its own message for an unknown option or an absent argument, so the
  // default case adds only the hint.
  opterr = 1;
  for (int c; (c = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1;) {
    switch (c) {
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 'j': options.given |= OPT_JSON; break;
      case 'f': options.given |= OPT_FORCE; break;
      case 'n': options.given |= OPT_DRY_RUN; break;
      case 'r': options.given |= OPT_REMOVE_STRAYS; break;
      case 's':
        options.given |= OPT_SAMPLES;
        // optarg points into argv, so it outlives the loop. When the option is repeated, the last
        // one counts.
        options.samples = optarg;
        break;
      case 'p':
        options.given |= OPT_ONLY_PID;
        options.only_pid = optarg;
        break;
      default:
        fprintf(stderr, "Try 'vimumngctl --help' for more information.\n");
        return TOOL_EXIT_USAGE;
    }
  }
  // getopt_long has moved the words that are no options to the end of argv, so from optind on
  // stand the command and its operands, wherever the options were. The range is empty when there
  // are none.
  std::vector<const char*> words(argv + optind, argv + argc);
  // Comes before any look at the words, so --version works without a command and also wins over
  // --help.
  if (version) {
    printf("vimumngctl (vimumngdaemon) %s\n", VIMU_VERSION);
    return TOOL_EXIT_OK;
  }
  if (words.empty()) {
    if (help) {
      print_tool_help();
      return TOOL_EXIT_OK;
    }
    return usage_error(nullptr, "no command given");
  }
  // Looked up before --help is honoured, so --help with an unknown command is an error and not the
  // general help.
  const Command* command = find_command(words[0]);
  if (command == nullptr) return usage_error(nullptr, "unknown command " + quoted(words[0]));
  // Stands before the checks of options and operands, so "delete --help" works without a NAME.
  if (help) {
    print_command_help(*command);
    return TOOL_EXIT_OK;
  }
  // For "list --force" given is 2 and list takes 1, so the bit is refused. For "repair --dry-run"
  // given is 4 and repair takes 4 + 16 = 20, so it passes. Only the first option that does not fit
  // is named.
  for (const Given& g : OPTION_NAMES) {
    if ((options.given & g.bit) != 0 && (command->options & g.bit) == 0) {
      return usage_error(command, std::string("option '") + g.name + "' is not taken by " + command->name);
    }
  }
  // Drops the command's own name; begin() + 1 is valid because words is not empty here.
  options.operands.assign(words.begin() + 1, words.end());
  // Made an int to compare with the signed bounds of the table without mixing signs.
  int count = static_cast<int>(options.operands.size());
  if (count < command->min_operands) return usage_error(command, std::string("missing operand ") + command->operand);
  if (count > command->max_operands) {
    // The index max_operands is that of the first operand too many: "delete a b" allows 1 and
    // names b, "stop now" allows 0 and names now.
    return usage_error(command, "extra operand " + quoted(options.operands[command->max_operands]));
  }
  return command->run(options);
}

}  // namespace

// run returns its status instead of exiting, so usage errors, help and commands alike pass through
// finish_output, whose result becomes the exit status. A new early way out of run should return
// too.
int main(int argc, char** argv) { return finish_output(run(argc, argv)); }
