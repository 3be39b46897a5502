// An installed tree: its files, a client built against it with pkg-config
// alone, and the installed tool finding its samples.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"

namespace {

const std::string BUILD = VIMU_BINARY_DIR;

// The value of a CMake cache entry of the build tree, or "".
std::string cache_value(const std::string& key) {
  std::string cache = read_file(BUILD + "/CMakeCache.txt");
  // The last line may lack its newline; end is then the size of the text, and at passes it, which
  // ends the loop.
  for (size_t at = 0; at < cache.size();) {
    size_t end = cache.find('\n', at);
    if (end == std::string::npos) end = cache.size();
    std::string line = cache.substr(at, end - at);
    at = end + 1;
    // The colon is compared too, so that CMAKE_CXX_COMPILER does not match CMAKE_CXX_COMPILER_AR.
    // From CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++ the result is /usr/bin/c++, and a value may
    // itself contain an equals sign, as the cut is at the first one.
    if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(line.find('=') + 1);
  }
  return "";
}

int shell(const std::string& command) {
  // system gives a wait status, not an exit code. A shell ended by a signal, or one that could not
  // be started, comes out as -1, which no exit code equals.
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Installs the build tree under a fresh prefix; "" on failure.
std::string install_tree(std::string* log) {
  std::string prefix = make_temp_dir();
  if (prefix.empty()) return "";
  // The log lies beside the prefix, not in it, so the installed tree holds only what the install
  // put there.
  std::string log_path = prefix + ".log";
  int status = shell("cmake --install '" + BUILD + "' --prefix '" + prefix + "' >'" + log_path + "' 2>&1");
  *log = read_file(log_path);
  unlink(log_path.c_str());
  if (status != 0) {
    remove_tree(prefix);
    return "";
  }
  // The tree now belongs to the caller, who removes it when done.
  return prefix;
}

TEST(InstallTest, InstalledTreeBuildsAClientWithPkgConfig) {
  if (shell("pkg-config --version >/dev/null 2>&1") != 0) VIMU_SKIP("no pkg-config");
  std::string log;
  std::string prefix = install_tree(&log);
  ASSERT_FALSE(prefix.empty()) << log;

  for (const char* file : {"sbin/vimumngdaemon", "bin/vimumngctl", "include/vimu/vimu.h", "lib/libvimu.a",
                           "lib/pkgconfig/vimu.pc", "share/man/man8/vimumngdaemon.8",
                           "share/man/man1/vimumngctl.1", "lib/systemd/system/vimumngdaemon.service",
                           "share/vimumngdaemon/original/vimuzo.aen"}) {
    EXPECT_TRUE(path_exists(prefix + "/" + file)) << file;
  }
  // The prefix was made only for this install, so the unit can name it only if the paths are
  // filled in from the prefix given at install time. The newline in each pattern makes sure that
  // nothing follows on the line, and ${MAINPID} must stay as it is for systemd to replace.
  std::string unit = read_file(prefix + "/lib/systemd/system/vimumngdaemon.service");
  EXPECT_NE(unit.find("ExecStart=" + prefix + "/sbin/vimumngdaemon\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStop=" + prefix + "/bin/vimumngctl stop --only-pid=${MAINPID}\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=forking\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("PIDFile"), std::string::npos) << "the daemon writes no pid file";

  // The client needs both the header and the library: the bytes 156, 255, 255, 255 are 0xFFFFFF9C
  // in little-endian order, which is -100 as a signed number, and the library then supplies its
  // name.
  ASSERT_TRUE(write_file(prefix + "/client.cc",
                         "#include <vimu/vimu.h>\n"
                         "#include <cstdio>\n"
                         "int main() {\n"
                         "  const unsigned char bytes[4] = {156, 255, 255, 255};\n"
                         "  int32_t value = 0;\n"
                         "  if (get_le32(bytes, &value) != MNG_OK) return 1;\n"
                         "  std::printf(\"%d %s\\n\", value, mng_result_name(value));\n"
                         "}\n"));
  // The client is built with the compiler of the build tree, so that it fits the C++ library it
  // links to.
  std::string compiler = cache_value("CMAKE_CXX_COMPILER");
  if (compiler.empty()) compiler = "c++";
  // A sanitized library needs the sanitizers' run-time in the client too.
  std::string flags = cache_value("VIMU_SANITIZE") == "ON" ? " -fsanitize=address,undefined" : "";
  // The output of pkg-config is left unquoted so that the shell splits it into separate flags, and
  // it follows client.cc because a linker takes from a static library only what earlier inputs
  // asked for.
  std::string build = "cd '" + prefix + "' && '" + compiler + "' -std=c++20" + flags +
                      " client.cc $(PKG_CONFIG_PATH='" + prefix +
                      "/lib/pkgconfig' pkg-config --cflags --libs vimu) -o client >build.log 2>&1";
  ASSERT_EQ(shell(build), 0) << read_file(prefix + "/build.log");
  // -lvimu takes the shared library, which is not where the loader looks.
  ASSERT_EQ(shell("LD_LIBRARY_PATH='" + prefix + "/lib' '" + prefix + "/client' >'" + prefix + "/run.log'"), 0);
  EXPECT_EQ(read_file(prefix + "/run.log"), "-100 MNG_ERR_REQUEST\n");
  remove_tree(prefix);
}

// Setup writes to fixed paths under /opt/vimuzo and /var/opt/vimuzo, outside the prefix, so unlike
// the test above this one runs in the sandbox.
class InstalledToolTest : public SandboxTest {};

TEST_F(InstalledToolTest, SetupFindsTheInstalledSamples) {
  std::string log;
  std::string prefix = install_tree(&log);
  ASSERT_FALSE(prefix.empty()) << log;
  std::string out = prefix + "/setup.log";
  EXPECT_EQ(shell("'" + prefix + "/bin/vimumngctl' setup >'" + out + "' 2>&1"), 0) << read_file(out);
  // The source tree's samples are the measure; the installed tool has to find the copies that were
  // installed with it.
  std::string samples = std::string(VIMU_SOURCE_DIR) + "/dist/share";
  EXPECT_EQ(list_dir("/opt/vimuzo/share/original"), list_dir(samples + "/original"));
  EXPECT_EQ(list_dir("/opt/vimuzo/share/systemdic"), list_dir(samples + "/systemdic"));
  EXPECT_EQ(read_file("/var/opt/vimuzo/system/vimuuserinfo.dat").size(), 2048u);
  remove_tree(prefix);
}

}  // namespace
