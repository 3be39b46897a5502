// What only a fresh process shows: the first conversions, which open the
// converters, and the charset names set before and after that. Each case
// runs in a child forked from a parent that never converts, so the child
// starts with both converters unopened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/files.h"
#include "vimu/conf.h"
#include "vimu/legacy.h"
#include "vimu/utf.h"

namespace {

// Inside a child: reports the failed check and ends the child with status 1.
#define CHILD_CHECK(condition)                                                      \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      _exit(1);                                                                     \
    }                                                                               \
  } while (0)

// Runs body in a forked child; its exit status (0 when every check held).
template <typename Body>
int in_fresh_process(Body body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool units_equal(const uint16_t* got, std::initializer_list<uint16_t> expected) {
  for (uint16_t unit : expected) {
    if (*got++ != unit) return false;
  }
  return *got == 0;
}

// A configuration object loaded from a client file holding text, kept for
// the rest of the child's life (charset names point into it).
CMCNF_CONF* load_client_conf(const std::string& dir, const std::string& text) {
  static int files = 0;
  std::string etc = dir + "/etc" + std::to_string(files++);
  CHILD_CHECK(make_dirs(etc) && write_file(etc + "/vimuzoclient.cf", text));
  setenv("VIMUCONFDIR", etc.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  CMCNF_CONF* conf = new CMCNF_CONF();
  CHILD_CHECK(conf_load(conf, 0) == 0);
  return conf;
}

class LegacyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

TEST_F(LegacyProcessTest, FirstConversionsHaveNoByteOrderMark) {
  auto child = [] {
    uint16_t* units = nullptr;
    CHILD_CHECK(legacy_to_utf16("a", &units, nullptr, nullptr) == 1);
    CHILD_CHECK(units_equal(units, {0x0061}));
    free(units);
    CHILD_CHECK(legacy_to_utf16("\xA4\xA2", &units, nullptr, nullptr) == 1);
    CHILD_CHECK(units_equal(units, {0x3042}));
    free(units);

    // A leading U+FEFF is text, not a mark to be swallowed; it has
    // no EUC-JP form.
    const uint16_t marked[] = {0xFEFF, 0x3042, 0};
    char* bytes = nullptr;
    int flag = 0;
    CHILD_CHECK(utf16_to_legacy(marked, &bytes, nullptr, &flag) == 1);
    CHILD_CHECK(strcmp(bytes, "?\xA4\xA2") == 0 && flag == 1);
    free(bytes);
    const uint16_t plain[] = {0x3042, 0x0041, 0};
    CHILD_CHECK(utf16_to_legacy(plain, &bytes, nullptr, &flag) == 1);
    CHILD_CHECK(strcmp(bytes,
                       "\xA4\xA2"
                       "A") == 0 &&
                flag == 0);
    free(bytes);
  };
  EXPECT_EQ(in_fresh_process(child), 0);
}

TEST_F(LegacyProcessTest, FailedOpenIsRememberedForTheProcess) {
  auto child = [this] {
    codeconv_configure(load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=NO-SUCH-CHARSET\n"));
    const uint16_t a[] = {0x0041, 0};
    for (int round = 0; round < 2; ++round) {
      uint16_t* units = reinterpret_cast<uint16_t*>(1);
      char* bytes = reinterpret_cast<char*>(1);
      CHILD_CHECK(legacy_to_utf16("a", &units, nullptr, nullptr) == 0 && !units);
      CHILD_CHECK(utf16_to_legacy(a, &bytes, nullptr, nullptr) == 0 && !bytes);
      CHILD_CHECK(legacy_to_utf8("a", &bytes, nullptr, nullptr) == 0 && !bytes);
      CHILD_CHECK(utf8_to_legacy("a", &bytes, nullptr, nullptr) == 0 && !bytes);
      // A good name now comes too late: the failure is not retried.
      codeconv_configure(load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=EUC-JP//\n"));
    }
  };
  EXPECT_EQ(in_fresh_process(child), 0);
}

TEST_F(LegacyProcessTest, CharsetNameReachesOnlyConvertersNotYetOpen) {
  auto child = [this] {
    CHILD_CHECK(codeconv_configure(
                    load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=SHIFT_JIS//\n")) == 1);
    uint16_t* units = nullptr;
    CHILD_CHECK(legacy_to_utf16("\x82\xA0", &units, nullptr, nullptr) == 1);
    CHILD_CHECK(units_equal(units, {0x3042}));
    free(units);

    codeconv_configure(load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=NO-SUCH-CHARSET\n"));
    // Already open: keeps its charset.
    CHILD_CHECK(legacy_to_utf16("\x82\xA0", &units, nullptr, nullptr) == 1);
    free(units);
    // Opened now, with the bad name.
    const uint16_t a[] = {0x3042, 0};
    CHILD_CHECK(utf16_to_legacy(a, nullptr, nullptr, nullptr) == 0);
  };
  EXPECT_EQ(in_fresh_process(child), 0);
}

// A converter that gives 0xFFFD (here UTF-8 taken as the internal charset,
// which passes U+FFFD through) shows a substitution wherever the unit
// falls, and the second pass replaces; text without it takes one pass.
TEST_F(LegacyProcessTest, SubstitutionSignIsFoundAtEveryOffset) {
  auto child = [this] {
    codeconv_configure(load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=UTF-8//\n"));
    for (int n = 0; n < 12; ++n) {
      std::string ascii(static_cast<size_t>(n), 'a');
      uint16_t* units = nullptr;
      int flag = -1;
      std::string signed_text = ascii + "\xEF\xBF\xBD" + "zz";
      CHILD_CHECK(legacy_to_utf16(signed_text.c_str(), &units, nullptr, &flag) == 1);
      CHILD_CHECK(flag == 1);
      free(units);
      std::string clean = ascii + "\xE3\x81\x82" + "zz";
      CHILD_CHECK(legacy_to_utf16(clean.c_str(), &units, nullptr, &flag) == 1);
      CHILD_CHECK(flag == 0 && units[n] == 0x3042 && utf16_length(units) == n + 3);
      free(units);
    }
  };
  EXPECT_EQ(in_fresh_process(child), 0);
}

TEST_F(LegacyProcessTest, MissingOrEmptyKeysGiveTheBuiltInNames) {
  auto child = [this] {
    CHILD_CHECK(codeconv_configure(
                    load_client_conf(dir_, "[CodeConvert/LocaleName]\nEUC=\nUTF8=x\n")) == 1);
    char* bytes = nullptr;
    CHILD_CHECK(utf8_to_legacy("\xE3\x81\x82", &bytes, nullptr, nullptr) == 1);
    CHILD_CHECK(strcmp(bytes, "\xA4\xA2") == 0);
    free(bytes);
  };
  EXPECT_EQ(in_fresh_process(child), 0);
}

}  // namespace
