// The worked examples of doc/database.md, byte for byte: an empty
// user-info file, the bytes adding taro changes in it, and the journal of
// that add, each as the code writes it. A byte changed in the document or
// in the code fails here.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/userdb/db_files.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/lookup.h"
#include "userdb/store.h"

namespace {

// One example: the fenced block "```hex NAME". Each line is "offset N",
// the bytes in hex ("..." repeats the byte before it up to the next line's
// offset), two or more spaces and words; "size N" ends the block.
struct Example {
  std::map<size_t, std::string> runs;  // offset -> bytes
  size_t size = 0;
};

bool is_hex_byte(const std::string& token) {
  return token.size() == 2 && isxdigit(static_cast<unsigned char>(token[0])) &&
         isxdigit(static_cast<unsigned char>(token[1]));
}

// The examples of the document by name; a malformed line fails the test.
std::map<std::string, Example> read_examples(const std::string& text) {
  std::map<std::string, Example> examples;
  Example* current = nullptr;
  size_t filling = std::string::npos;  // offset of a run that ends with "..."
  auto close_run = [&](size_t end) {
    if (filling == std::string::npos) return;
    std::string& run = current->runs[filling];
    ASSERT_LE(filling + run.size(), end) << "a run overlaps the next line at " << end;
    run.append(end - filling - run.size(), run.back());
    filling = std::string::npos;
  };
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (current == nullptr) {
      if (line.rfind("```hex ", 0) == 0) current = &examples[line.substr(7)];
      continue;
    }
    if (line == "```") {
      EXPECT_NE(current->size, 0u) << "an example without its size line";
      current = nullptr;
      continue;
    }
    if (line.rfind("size ", 0) == 0) {
      current->size = std::stoul(line.substr(5));
      close_run(current->size);
      continue;
    }
    EXPECT_EQ(line.rfind("offset ", 0), 0u) << line;
    if (line.rfind("offset ", 0) != 0) continue;
    size_t offset = std::stoul(line.substr(7));
    close_run(offset);
    size_t bytes_at = line.find_first_not_of(' ', line.find(' ', 7));
    size_t bytes_end = line.find("  ", bytes_at);
    std::string field =
        line.substr(bytes_at, bytes_end == std::string::npos ? std::string::npos : bytes_end - bytes_at);
    std::string bytes;
    for (size_t t = 0; t < field.size();) {
      size_t space = field.find(' ', t);
      if (space == std::string::npos) space = field.size();
      std::string token = field.substr(t, space - t);
      t = space + 1;
      if (token == "...") {
        EXPECT_FALSE(bytes.empty()) << line;
        filling = offset;
        break;
      }
      EXPECT_TRUE(is_hex_byte(token)) << "not a byte: '" << token << "' in: " << line;
      bytes.push_back(static_cast<char>(std::strtoul(token.c_str(), nullptr, 16)));
    }
    current->runs[offset] = bytes;
  }
  EXPECT_EQ(current, nullptr) << "an example is not closed";
  return examples;
}

// The example's bytes laid over base, which it makes size bytes long.
std::string laid_over(const Example& example, std::string base) {
  base.resize(example.size, '\0');
  for (const auto& [offset, bytes] : example.runs) {
    EXPECT_LE(offset + bytes.size(), example.size);
    if (offset + bytes.size() <= example.size) base.replace(offset, bytes.size(), bytes);
  }
  return base;
}

std::string captured_journal;
void capture_journal(int write) {
  if (write == 1) captured_journal = read_file(std::string(userinfo_path) + JOURNAL_SUFFIX);
}

using DatabaseDocTest = UserDbFilesTest;

TEST_F(DatabaseDocTest, WorkedExamplesAreWhatTheCodeWrites) {
  std::map<std::string, Example> examples = read_examples(read_file(VIMU_SOURCE_DIR "/doc/database.md"));
  ASSERT_EQ(examples.size(), 4u);
  const std::string empty = laid_over(examples["empty-database"], "");
  EXPECT_EQ(empty, udb_empty_file());

  UniqueFile db = open_userinfo(udb_empty_file());
  uint32_t prev = 1;
  ASSERT_EQ(udb_find_user(db.get(), "taro", nullptr, nullptr, nullptr, &prev), MNG_ERR_NOUSER);
  udb_before_commit_write = capture_journal;
  ResultCode stored = udb_store_user(db.get(), "taro", prev);
  udb_before_commit_write = nullptr;
  ASSERT_EQ(stored, MNG_OK);
  db.reset();
  EXPECT_EQ(userinfo(), laid_over(examples["add-taro"], empty));
  EXPECT_EQ(captured_journal, laid_over(examples["journal-of-add-taro"], ""));
  // Once the change is in place the journal's magic is cleared.
  EXPECT_EQ(read_file(std::string(userinfo_path) + JOURNAL_SUFFIX),
            std::string(8, '\0') + captured_journal.substr(8));
}

TEST_F(DatabaseDocTest, TheJournalOfTheExampleIsRefusedByTheCopyThatDoesNotFitIt) {
  const std::string doc = read_file(VIMU_SOURCE_DIR "/doc/database.md");
  std::map<std::string, Example> examples = read_examples(doc);
  const std::string journal = laid_over(examples["journal-of-add-taro"], "");
  const std::string copy = laid_over(examples["copy-with-Taro"], "");
  ASSERT_TRUE(write_file(std::string(userinfo_path) + JOURNAL_SUFFIX, journal));
  ASSERT_TRUE(write_file(userinfo_path, copy));
  std::string why;
  EXPECT_EQ(udb_journal_recover(&why), MNG_ERR_FILE);
  EXPECT_NE(doc.find("Recovery\nrefuses with: " + why + ".\n"), std::string::npos) << why;
  EXPECT_EQ(userinfo(), copy);
  EXPECT_EQ(read_file(std::string(userinfo_path) + JOURNAL_SUFFIX), journal);
}

}  // namespace
