// Shared by the configuration reader's tests: a temporary directory with a
// system and a home directory, the environment a load reads pointed at
// them (and restored afterwards), and a dump of an object's lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/files.h"
#include "vimu/conf.h"

// "[name]key=value|...", sections and keys in list order (newest first).
inline std::string dump_conf(const CMCNF_CONF& conf) {
  std::string out;
  for (const CMCFS_CONFSECTION* s = conf.sections; s; s = s->next) {
    out += "[" + std::string(s->name) + "]";
    for (const CMCFN_CONFNODE* n = s->nodes; n; n = n->next) {
      out += std::string(n->key) + "=" + n->value + "|";
    }
  }
  return out;
}

class ConfTest : public ::testing::Test {
 protected:
  static constexpr const char* VARIABLES[] = {"VIMUCONFDIR", "HOME", "LOGNAME", "USER"};

  void SetUp() override {
    for (size_t i = 0; i < std::size(VARIABLES); ++i) {
      const char* value = getenv(VARIABLES[i]);
      if (value) saved_[i] = value;
    }
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    etc_ = dir_ + "/etc";
    home_ = dir_ + "/home";
    ASSERT_TRUE(make_dirs(etc_) && make_dirs(home_));
    setenv("VIMUCONFDIR", etc_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    for (size_t i = 0; i < std::size(VARIABLES); ++i) {
      if (saved_[i]) {
        setenv(VARIABLES[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(VARIABLES[i]);
      }
    }
    remove_tree(dir_);
  }

  void write_server(const std::string& text) {
    ASSERT_TRUE(write_file(etc_ + "/vimuzoserver.cf", text));
  }
  void write_client(const std::string& text) {
    ASSERT_TRUE(write_file(etc_ + "/vimuzoclient.cf", text));
  }
  void write_user(const std::string& text) {
    ASSERT_TRUE(write_file(home_ + "/.vimuzoclient.cf", text));
  }

  // The value found, or "<default>" when the lookup gave the default.
  std::string lookup(const char* section, const char* key) {
    const char* value = nullptr;
    int result = conf_get_string(conf_.get(), section, key, "<default>", &value);
    EXPECT_EQ(result == 1, std::string(value) == "<default>");
    return value;
  }

  std::string dir_, etc_, home_;
  std::unique_ptr<CMCNF_CONF> conf_ = std::make_unique<CMCNF_CONF>();

 private:
  std::optional<std::string> saved_[std::size(VARIABLES)];
};
