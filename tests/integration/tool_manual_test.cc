// What an administrator reads: the manual pages render cleanly, name every
// command and option, and their examples print what the installed tool
// prints; bash completes commands, options and user names.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

using tool::has;

// The two built pages lie in the build directory, while CTL_SOURCE is the template in the source
// tree. Tests of what a reader sees use the built pages; those that look for roff requests read
// the template.
const std::string CTL_PAGE = std::string(VIMU_BINARY_DIR) + "/dist/vimumngctl.1";
const std::string DAEMON_PAGE = std::string(VIMU_BINARY_DIR) + "/dist/vimumngdaemon.8";
const std::string COMPLETION = std::string(VIMU_SOURCE_DIR) + "/dist/vimumngctl.bash-completion";
const std::string CTL_SOURCE = std::string(VIMU_SOURCE_DIR) + "/dist/vimumngctl.1.in";
const std::string README = std::string(VIMU_SOURCE_DIR) + "/README.md";

// Gives the command's exit status, or -1 when a signal ended the shell or it could not be started,
// so a comparison with 0 covers these cases too.
int shell(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What command prints on standard output and error together.
std::string output_of(const std::string& command) {
  std::string file = make_temp_dir() + "/out";
  // The redirection is simply put after the command, so in a pipeline it holds for the last
  // program only. A command with a redirection of its own needs braces around it.
  shell(command + " >'" + file + "' 2>&1");
  std::string out = read_file(file);
  remove_tree(file.substr(0, file.rfind('/')));
  return out;
}

// The roff escapes the pages use, as the reader sees them.
std::string unescape(std::string line) {
  // "\-" has to go first. The text "\e-" stands for a backslash and a hyphen, and becomes "\-"; if
  // that escape were replaced later, the backslash would be lost.
  for (auto [from, to] : {std::pair{"\\-", "-"}, {"\\e", "\\"}, {"\\[rs]", "\\"}}) {
    for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, strlen(from), to);
  }
  return line;
}

struct Example {
  std::vector<std::string> args;  // after "vimumngctl"
  std::string output;
};

// The "# vimumngctl ..." lines of the EXAMPLES section and what follows each.
std::vector<Example> examples(const std::string& page) {
  std::vector<Example> found;
  size_t start = page.find(".SH EXAMPLES");
  // The search starts one byte further on so that it does not find the heading of the section
  // itself.
  size_t end = page.find(".SH", start + 1);
  std::string section = page.substr(start, end - start);
  for (size_t at = 0; at < section.size();) {
    size_t eol = section.find('\n', at);
    std::string line = unescape(section.substr(at, eol - at));
    at = eol + 1;
    // Empty lines and roff requests belong to the layout and are left out, so an expected output
    // never has an empty line in it.
    if (line.empty() || line[0] == '.') continue;
    if (line.rfind("# vimumngctl", 0) == 0) {
      Example e;
      // 12 is the length of "# vimumngctl", so the rest starts with a space, which w = 1 steps
      // over. The space added at the end closes the last word: " add taro " gives "add" and
      // "taro". Words are split at spaces only; quotes have no meaning here.
      std::string words = line.substr(12) + " ";
      for (size_t w = 1, space; (space = words.find(' ', w)) != std::string::npos; w = space + 1) {
        if (space > w) e.args.push_back(words.substr(w, space - w));
      }
      found.push_back(e);
    } else if (!found.empty()) {
      found.back().output += line + "\n";
    }
  }
  return found;
}

// Pids and times vary; the examples show one of each.
std::string normalized(const std::string& text) {
  // Only the tool's output goes through this, so the page itself must use these very values: "(pid
  // 1234)" for a pid and 20261231-120000 for a time stamp.
  std::string out = std::regex_replace(text, std::regex("\\(pid [0-9]+\\)"), "(pid 1234)");
  return std::regex_replace(out, std::regex("[0-9]{8}-[0-9]{6}"), "20261231-120000");
}

class ToolManualTest : public SandboxTest {};

// Installs the build into an empty prefix and takes the examples from the page found there. They
// are run in the order of the page, all in one directory, so a step works on what earlier steps
// left. Moving or removing an example can therefore change what a later one prints.
TEST_F(ToolManualTest, TheExamplesPrintWhatTheInstalledToolPrints) {
  std::string prefix = make_temp_dir();
  ASSERT_EQ(shell("cmake --install '" VIMU_BINARY_DIR "' --prefix '" + prefix + "' >/dev/null 2>&1"), 0);
  std::string page = read_file(prefix + "/share/man/man1/vimumngctl.1");
  ASSERT_EQ(page, read_file(CTL_PAGE));
  std::vector<Example> steps = examples(page);
  // Guards the loop below, which would pass without checking anything if no examples were found in
  // the page.
  ASSERT_GE(steps.size(), 10u);
  std::string work = make_temp_dir();
  tool::How how;
  how.program = prefix + "/bin/vimumngctl";
  how.together = true;
  how.in_child = [work] {
    // _exit ends the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test process.
    if (chdir(work.c_str()) != 0) _exit(124);
  };
  for (const Example& step : steps) {
    std::string shown = "vimumngctl";
    for (const auto& a : step.args) shown += " " + a;
    SCOPED_TRACE(shown);
    EXPECT_EQ(normalized(tool::run(step.args, how).out), step.output);
  }
  remove_tree(work);
  remove_tree(prefix);
}

TEST(ToolManualPagesTest, RenderCleanlyAndNameEveryCommandAndOption) {
  TOOL_NEED(shell("man --version >/dev/null 2>&1") == 0, "man is not installed (Debian package man-db)");
  for (const std::string& page : {CTL_PAGE, DAEMON_PAGE}) {
    // The braces keep the two redirections apart: the rendered page goes to /dev/null and only the
    // warnings reach the file. Without them the later redirection would win, and the page itself
    // would count as output.
    EXPECT_EQ(output_of("{ MANWIDTH=80 man --warnings -E UTF-8 -l '" + page + "' >/dev/null; }"), "") << page;
  }
  std::string version = output_of("'" + tool::PROGRAM + "' --version");  // "vimumngctl (vimumngdaemon) X\n"
  // The version is the last word of the line, and the newline after it is taken off next.
  std::string number = version.substr(version.rfind(' ') + 1);
  number.pop_back();
  // A snapshot's version has '+' and '.' in it, which the pattern takes literally.
  number = std::regex_replace(number, std::regex(R"([.+])"), R"(\$&)");
  for (const std::string& page : {CTL_PAGE, DAEMON_PAGE}) {
    // The page's first line carries its date and version; the version must be the one the built
    // program reports.
    std::string head = read_file(page).substr(0, read_file(page).find('\n'));
    EXPECT_TRUE(std::regex_search(head, std::regex(" [0-9]{4}-[0-9]{2}-[0-9]{2} \"vimumngdaemon " + number + "\" ")))
        << head;
  }
  // The fixed width keeps the line breaks and indents the same everywhere, ASCII output turns
  // every hyphen into a plain '-', and col -b removes the overstriking used for bold. The searches
  // below need all three.
  std::string text = output_of("MANWIDTH=80 man -E ascii -l '" + CTL_PAGE + "' | col -b");
  // Each command's entry on one line, as --help lists them.
  std::string help = output_of("'" + tool::PROGRAM + "' --help");
  help = help.substr(help.find("commands:"));
  help = help.substr(0, help.find("\n\n"));
  for (size_t at = help.find("\n  "); at != std::string::npos; at = help.find("\n  ", at + 1)) {
    // An entry starts after a newline and two spaces, which are the 3 bytes skipped, and its
    // synopsis ends at the next pair of spaces, where the description begins.
    std::string synopsis = help.substr(at + 3, help.find("  ", at + 3) - at - 3);
    // The page writes operands in lower case: "add [--force] name".
    std::string lower = synopsis;
    for (size_t i = 0; i < lower.size(); ++i) {
      if (isupper(static_cast<unsigned char>(lower[i]))) lower[i] = static_cast<char>(tolower(lower[i]));
    }
    // man indents these lines by seven spaces. The text after an entry starts on the next line if
    // the entry is long and on the same line if it is short, hence the two forms.
    EXPECT_TRUE(has(text, "\n       " + lower + "\n") || has(text, "\n       " + lower + " ")) << lower;
  }
  for (const char* option : {"-h, --help", "--version", "--json", "--force", "--dry-run", "--samples dir", "--only-pid pid"}) {
    std::string tag = "\n       " + std::string(option);
    EXPECT_TRUE(has(text, tag + "\n") || has(text, tag + " ")) << option;
  }
  for (const char* part : {"EXIT STATUS", "vimuuserinfo.dat.journal", "/var/opt/vimuzo/users/", "DUMP FORMAT"}) {
    EXPECT_TRUE(has(text, part)) << part;
  }
}

std::string page_text() { return read_file(CTL_SOURCE); }

// The part of text from the line that starts with begin to the next line
// that starts with end (or to the end).
std::string section_of(const std::string& text, const std::string& begin, const std::string& end) {
  // The match starts at the newline before begin, and the result keeps that newline, so patterns
  // that start with "\n" also match on the first line. Text that opens with begin is not found. A
  // missing section gives "", which callers check where it would make a test pass unseen. With
  // "\n" as end, the section stops at the first empty line.
  size_t from = text.find("\n" + begin);
  if (from == std::string::npos) return "";
  size_t to = text.find("\n" + end, from + 1 + begin.size());
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
  // loop. The pattern needs one group, since only that group's text is collected; repeated finds
  // count once.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// --help, help COMMAND, the manual and the README tell the same commands,
// options and exit statuses.
TEST(ToolManualPagesTest, HelpManualAndReadmeAgree) {
  std::string help = output_of("'" + tool::PROGRAM + "' --help");
  std::string commands = section_of(help, "commands:", "\n");
  std::string page = read_file(CTL_SOURCE);
  std::string readme = section_of(read_file(README), "### The administrator's tool", "### ");
  ASSERT_FALSE(commands.empty());
  ASSERT_FALSE(readme.empty());
  std::string options_section = unescape(section_of(page, ".SH OPTIONS", ".SH "));
  // The shortest match up to two spaces is taken, so a synopsis with single spaces between its
  // words stays whole.
  for (const std::string& synopsis : matches(commands, "\n  (\\S.*?\\S)  ")) {
    SCOPED_TRACE(synopsis);
    std::string name = synopsis.substr(0, synopsis.find(' '));
    tool::Run asked = tool::run({"help", name});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out.substr(0, asked.out.find('\n')), "usage: vimumngctl " + synopsis);
    EXPECT_TRUE(has(readme, "`" + synopsis + "`")) << "the README's table lacks it";
    for (const std::string& option : matches(synopsis, "(--[a-z-]+)")) {
      // The page can name an option in three ways: alone after .B, with an operand after .BI, or
      // behind its short form as in "-h, --help".
      EXPECT_TRUE(has(options_section, "\n.B " + option) || has(options_section, "\n.BI " + option) ||
                  has(options_section, ", " + option))
          << option << " is not in OPTIONS";
    }
  }
  std::set<std::string> in_help = matches(section_of(help, "exit status:", "\n\n"), "\n  ([0-9]+)  ");
  std::set<std::string> in_page = matches(section_of(page, ".SH EXIT STATUS", ".SH "), "\n\\.B ([0-9]+)\n");
  std::set<std::string> in_readme = matches(section_of(readme, "Its exit statuses", "\n\n"), "`([0-9]+)` ");
  // Two empty sets would be equal as well, so the number of statuses found is checked before the
  // sets are compared.
  EXPECT_GE(in_help.size(), 9u);
  EXPECT_EQ(in_page, in_help);
  EXPECT_EQ(in_readme, in_help);
}

class ToolManualJsonTest : public SandboxTest {};

// Every key that a --json document can carry is in the manual's JSON
// OUTPUT section, and every document begins with its version.
TEST_F(ToolManualJsonTest, EveryKeyOfEveryDocumentIsInTheManual) {
  sandbox::install_fixture_tree();
  std::vector<std::string> documents;
  // Keeps each document for the search below. The exact opening is compared, so the version has to
  // be the first key and not just present.
  auto take = [&](const std::vector<std::string>& args) {
    tool::Run run = tool::run(args);
    documents.push_back(run.out);
    EXPECT_EQ(run.out.rfind("{\"version\":1,", 0), 0u) << run.out << run.err;
  };
  for (const char* command : {"info", "status", "list", "check"}) take({command, "--json"});  // no daemon
  sandbox::start_serving();
  // A JSON string cannot hold the byte \xff as it is. This name, and the stray directory with \xfe
  // below, bring out the keys that end in _bytes.
  ASSERT_EQ(tool::run({"add", "--force", "\xff"}).status, 0);
  tool::Sleeper holder;
  ASSERT_EQ(tool::attach(holder.pid(), "\xff"), MNG_OK);
  ASSERT_TRUE(make_dirs("/var/opt/vimuzo/users/stray\xfe"));
  for (const char* command : {"info", "status", "list", "check"}) take({command, "--json"});
  // The daemon keeps running, as the stop below still succeeds, but this path is gone, which gives
  // status one more state to report.
  ASSERT_EQ(unlink("/var/run/vimuserver/vimuusermanagedaemon"), 0);
  take({"status", "--json"});
  ASSERT_EQ(tool::run({"stop"}).status, 0);

  // Keys are gathered over all the documents, since some are written only in certain states. The
  // manual is checked only for keys that were really seen, so a new key needs a scenario here that
  // produces it.
  std::set<std::string> keys;
  for (const std::string& document : documents) {
    std::set<std::string> found = matches(document, "\"([a-z_]+)\":");
    keys.insert(found.begin(), found.end());
  }
  for (const char* expected : {"names_bytes", "name_bytes", "stray_directories_bytes", "reachable", "error"}) {
    EXPECT_EQ(keys.count(expected), 1u) << expected << " was never written: the scenario misses a case";
  }
  std::string json_section = section_of(page_text(), ".SH JSON OUTPUT", ".SH ");
  ASSERT_FALSE(json_section.empty());
  for (const std::string& key : keys) {
    // A key may stand alone after .B, be followed by plain text after .BR, or be the first of
    // several words after .B.
    EXPECT_TRUE(has(json_section, "\n.B " + key + "\n") || has(json_section, "\n.BR " + key + " ") ||
                has(json_section, "\n.B " + key + " "))
        << "the manual does not list the key " << key;
  }
}

class ToolCompletionTest : public SandboxTest {};

TEST_F(ToolCompletionTest, BashCompletesCommandsOptionsAndUserNames) {
  TOOL_NEED(shell("bash --version >/dev/null 2>&1") == 0, "bash is not installed");
  sandbox::install_fixture_tree();
  sandbox::start_serving();
  for (const char* name : {"taro", "tanaka", "hanako", "with space"}) ASSERT_EQ(tool::run({"add", name}).status, 0);
  struct Case {
    std::string line;  // the words typed; the last is completed
    std::string expected;
  };
  // The expected names are sorted, one to a line. The same "ta" is completed after delete but not
  // after add, where the user is to be new. The name with a space has to come back escaped, so
  // that the shell reads it as one word.
  const Case cases[] = {
      {"vimumngctl st", "start\nstatus\nstop\n"},
      {"vimumngctl --v", "--version\n"},
      {"vimumngctl list --", "--help\n--json\n"},
      {"vimumngctl repair --d", "--dry-run\n"},
      {"vimumngctl add --", "--force\n--help\n"},
      {"vimumngctl delete ta", "tanaka\ntaro\n"},
      {"vimumngctl --json prepare w", "with\\ space\n"},
      {"vimumngctl help re", "repair\nrestore\n"},
      {"vimumngctl add ta", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Does what bash does when Tab is pressed: it fills COMP_WORDS, points COMP_CWORD at the last
    // word and calls the function with the program as its first argument. For "vimumngctl st"
    // there are two words and the index is 1. A line ending in a space gets an empty last word.
    // Sorting in the C locale fixes the order, and sed drops the empty line that printf gives when
    // there are no completions.
    std::string script = "source '" + COMPLETION + "'; COMP_WORDS=(" + c.line + (c.line.back() == ' ' ? "''" : "") +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vimumngctl '" + tool::PROGRAM +
                         "'; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | sed '/^$/d'";
    std::string file = make_temp_dir();
    ASSERT_TRUE(write_file(file + "/s.sh", script));
    EXPECT_EQ(output_of("bash '" + file + "/s.sh'"), c.expected);
    remove_tree(file);
  }
}

}  // namespace
