// Client programs built from the installed tree alone, as a client
// programmer builds them: every header on its own as C and as C++ at the
// standards the pkg-config file states, a C client, a C++ client and a
// loadable module (linked to the shared and to the static library), run
// against the sandboxed daemon; and the shared library exporting exactly
// the functions of the installed headers.
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/requests.h"

namespace {

const std::string BUILD = VIMU_BINARY_DIR;
const std::string SOURCE = VIMU_SOURCE_DIR;

int shell(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// The value of a CMake cache entry of the build tree, or "".
std::string cache_value(const std::string& key) {
  std::smatch m;
  std::string cache = read_file(BUILD + "/CMakeCache.txt");
  if (!std::regex_search(cache, m, std::regex("\n" + key + ":[A-Z]+=([^\n]*)"))) return "";
  return m[1];
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// The function names that the installed headers declare at file level.
std::set<std::string> declared_functions(const std::string& include_dir) {
  std::set<std::string> names;
  std::regex declaration("^(?:VIMU_NODISCARD )?[A-Za-z_][A-Za-z0-9_ ]*[ *]+([a-z_][a-z0-9_]*)\\(");
  for (const std::string& header : entries(include_dir)) {
    std::string text = read_file(include_dir + "/" + header);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      std::smatch m;
      if (line.rfind("typedef", 0) != 0 && std::regex_search(line, m, declaration)) names.insert(m[1]);
    }
  }
  return names;
}

class InstalledClientTest : public ServingTest {
 protected:
  // One installed tree for the whole suite, in the build tree.
  static void SetUpTestSuite() {
    std::string base = BUILD + "/installed-client-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return;
    prefix_ = name.data();
    std::string log = prefix_ + "/install.log";
    if (shell("cmake --install " + in_quotes(BUILD) + " --prefix " + in_quotes(prefix_) + " >" + in_quotes(log) +
              " 2>&1") != 0) {
      install_log_ = read_file(log);
      prefix_.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!prefix_.empty()) remove_tree(prefix_);
    prefix_.clear();
  }
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
    if (shell("pkg-config --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pkg-config";
    ASSERT_FALSE(prefix_.empty()) << "cmake --install failed:\n" << install_log_;
  }

  // Where the libraries and vimu.pc were installed.
  static std::string libdir() {
    std::string dir = cache_value("CMAKE_INSTALL_LIBDIR");
    return prefix_ + "/" + (dir.empty() ? "lib" : dir);
  }
  // pkg-config run on the installed vimu.pc alone.
  static std::string pkg_config(const std::string& args) {
    return "$(PKG_CONFIG_PATH=" + in_quotes(libdir() + "/pkgconfig") + " pkg-config " + args + " vimu)";
  }
  // A sanitized library needs the sanitizers' run-time in the program too.
  static std::string sanitize_flags() {
    return cache_value("VIMU_SANITIZE") == "ON" ? " -fsanitize=address,undefined" : "";
  }
  static std::string c_compiler() { return "cc"; }
  static std::string cxx_compiler() {
    std::string compiler = cache_value("CMAKE_CXX_COMPILER");
    return compiler.empty() ? "c++" : compiler;
  }
  // Runs a compile or link command line in the prefix; its output when it fails.
  static bool build(const std::string& command, std::string* log) {
    std::string out = prefix_ + "/build.log";
    bool ok = shell("cd " + in_quotes(prefix_) + " && " + command + " >" + in_quotes(out) + " 2>&1") == 0;
    *log = command + "\n" + read_file(out);
    return ok;
  }
  // What a program of the prefix prints, found by the loader where the
  // library was installed.
  static std::string run(const std::string& program_and_args) {
    std::string out = prefix_ + "/run.log";
    shell("cd " + in_quotes(prefix_) + " && LD_LIBRARY_PATH=" + in_quotes(libdir()) + " " +
          program_and_args + " >" + in_quotes(out) + " 2>&1");
    return read_file(out);
  }

  static std::string prefix_;
  static std::string install_log_;
};

std::string InstalledClientTest::prefix_;
std::string InstalledClientTest::install_log_;

TEST_F(InstalledClientTest, EveryHeaderCompilesAloneAsCAndAsCxx) {
  std::string c_std = run("echo " + pkg_config("--variable=c_standard"));
  std::string cxx_std = run("echo " + pkg_config("--variable=cxx_standard"));
  ASSERT_EQ(c_std, "c99\n");
  ASSERT_EQ(cxx_std, "c++17\n");
  std::vector<std::string> headers = entries(prefix_ + "/include/vimu");
  ASSERT_FALSE(headers.empty());
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    ASSERT_TRUE(write_file(prefix_ + "/one.h", "#include <vimu/" + header + ">\nint after_it;\n"));
    std::string log;
    EXPECT_TRUE(build(c_compiler() + " -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c one.h " +
                          pkg_config("--cflags"),
                      &log))
        << log;
    EXPECT_TRUE(build(cxx_compiler() + " -std=c++17 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c++ one.h " +
                          pkg_config("--cflags"),
                      &log))
        << log;
  }
}

TEST_F(InstalledClientTest, TheCClientTheCxxClientAndTheModulesWorkAgainstTheDaemon) {
  ASSERT_EQ(mng_add_user("taro", MNG_TIMEOUT_MS), MNG_OK);
  const std::string examples = SOURCE + "/examples/";
  std::string log;
  ASSERT_TRUE(build(c_compiler() + " -std=c99 -Wall -Wextra -Werror" + sanitize_flags() + " " +
                        in_quotes(examples + "session.c") + " -o session " + pkg_config("--cflags --libs"),
                    &log))
      << log;
  ASSERT_TRUE(build(cxx_compiler() + " -std=c++17 -Wall -Wextra -Werror" + sanitize_flags() + " " +
                        in_quotes(examples + "attach_client.cc") + " -o attach_client " +
                        pkg_config("--cflags --libs"),
                    &log))
      << log;
  // The configuration reader's classes come through the shared library whole:
  // constructors, virtual destructors and functions.
  ASSERT_TRUE(write_file(prefix_ + "/conf_client.cc",
                         "#include <vimu/vimu.h>\n#include <cstdio>\n"
                         "int main() {\n"
                         "  CMCNF_CONF* conf = new CMCNF_CONF;\n"
                         "  const char* value = nullptr;\n"
                         "  int took_default = conf_get_string(conf, \"s\", \"k\", \"none\", &value);\n"
                         "  std::printf(\"%d %s %d\\n\", took_default, value, codeconv_configure(conf));\n"
                         "  delete conf;\n"
                         "}\n"));
  ASSERT_TRUE(build(cxx_compiler() + " -std=c++17 -Wall -Wextra -Werror" + sanitize_flags() +
                        " conf_client.cc -o conf_client " + pkg_config("--cflags --libs"),
                    &log))
      << log;
  const std::string module = " -shared -fPIC -Wall -Wextra -Werror" + sanitize_flags() + " " +
                             in_quotes(examples + "attach_module.c") + " " + pkg_config("--cflags");
  ASSERT_TRUE(build(c_compiler() + module + " -o module_shared.so " + pkg_config("--libs"), &log)) << log;
  // The static library's objects are position-independent too.
  ASSERT_TRUE(build(c_compiler() + module + " -o module_static.so " + pkg_config("--libs-only-L") +
                        " -l:libvimu.a -lstdc++ -Wl,--exclude-libs,ALL",
                    &log))
      << log;
  ASSERT_TRUE(build(c_compiler() + " -Wall -Wextra -Werror" + sanitize_flags() + " " +
                        in_quotes(SOURCE + "/tests/client/module_host.c") + " -o module_host -ldl",
                    &log))
      << log;

  // A new user's settings file is a link to the original; without it, the
  // prepare writes one that names the user's own dictionaries.
  const std::string dir = "/var/opt/vimuzo/users/taro/";
  ASSERT_EQ(unlink((dir + "vimuzo.aen").c_str()), 0);
  // What vimu(7) says the example prints: its first example block.
  std::string page = read_file(prefix_ + "/share/man/man7/vimu.7");
  size_t start = page.find(".EX\n"), end = page.find(".EE\n");
  ASSERT_LT(start, end);
  std::string printed = std::regex_replace(page.substr(start + 4, end - start - 4), std::regex("\\\\-"), "-");
  EXPECT_EQ(printed, "settings: " + dir + "vimuzo.aen\nuser dictionary: " + dir +
                         "user.dic\nEUC-JP: 5 bytes, replaced 1, back: 辞書?\n");
  EXPECT_EQ(run("./session taro"), printed);
  EXPECT_EQ(run("./attach_client taro"), "attached taro (daemon " + std::to_string(sandbox::daemon_pid()) +
                                             "): " + dir + "\ndetached taro\n");
  EXPECT_EQ(run("./conf_client"), "1 none 1\n");
  for (const char* which : {"module_shared.so", "module_static.so"}) {
    EXPECT_EQ(run("./module_host ./" + std::string(which) + " taro"), "attach 1 " + dir + "\ndetach 1\n")
        << which;
  }
  EXPECT_EQ(run("./module_host ./module_shared.so hanako"), "attach " + std::to_string(MNG_ERR_NOUSER) +
                                                                " \ndetach 1\n");
}

TEST_F(InstalledClientTest, TheReferencePagesRenderWithoutWarningsAndNameEveryFunction) {
  const std::string man = prefix_ + "/share/man/";
  std::vector<std::string> pages;
  for (const std::string& name : entries(man + "man3")) pages.push_back(man + "man3/" + name);
  pages.push_back(man + "man7/vimu.7");
  for (const std::string& page : pages) {
    // Links included: each must lead to a page.
    EXPECT_EQ(run("{ man --warnings -l " + in_quotes(page) + " 2>&1 >/dev/null; }"), "") << page;
  }
  for (const std::string& function : declared_functions(prefix_ + "/include/vimu")) {
    std::string page = read_file(man + "man3/" + function + ".3");
    std::string synopsis = page.substr(0, page.find(".SH DESCRIPTION"));
    EXPECT_NE(synopsis.find(function + "("), std::string::npos) << function << " has no page";
  }
  EXPECT_TRUE(path_exists(prefix_ + "/share/doc/libvimu-dev/protocol.md"));
}

TEST_F(InstalledClientTest, TheSharedLibraryExportsTheHeadersFunctionsAndNothingElse) {
  std::string soname = run("readelf -d " + in_quotes(libdir() + "/libvimu.so"));
  EXPECT_NE(soname.find("Library soname: [libvimu.so.0]"), std::string::npos) << soname;
  std::string symbols = run("nm -D --defined-only " + in_quotes(libdir() + "/libvimu.so.0") + " | c++filt");
  std::set<std::string> exported;
  std::regex line("^[0-9a-f]+ ([A-Za-z]) (.*)@@VIMU_0$");
  for (size_t at = 0; at < symbols.size();) {
    size_t end = symbols.find('\n', at);
    std::string one = symbols.substr(at, end - at);
    at = end == std::string::npos ? symbols.size() : end + 1;
    std::smatch m;
    if (!std::regex_match(one, m, line)) continue;
    std::string name = m[2];
    // The configuration reader's classes come with their members and tables.
    if (name.find("::") != std::string::npos || name.rfind("vtable for ", 0) == 0 ||
        name.rfind("typeinfo", 0) == 0) {
      continue;
    }
    exported.insert(name.substr(0, name.find('(')));
  }
  EXPECT_EQ(exported, declared_functions(prefix_ + "/include/vimu"));
  EXPECT_EQ(run("nm -D --defined-only " + in_quotes(libdir() + "/libvimu.so.0") +
                " | grep -v '@@VIMU_0$' | grep -v ' A VIMU_0$'"),
            "")
      << "every symbol carries the library's version";
}

}  // namespace
