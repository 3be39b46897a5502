// The worked byte examples of a document in doc/, read out of its Markdown
// so that a test can compare them with what the code writes: per heading,
// each ``` block (the bytes that open each of its lines, joined) and each
// inline `..` span of two bytes or more. Bytes are two-digit upper-case hex
// words; a line's bytes end at its first other word, where its comment
// begins.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct DocSection {
  std::vector<std::vector<unsigned char>> blocks;
  std::vector<std::vector<unsigned char>> spans;
};

// The bytes that open text, up to its first word that is not a byte.
inline std::vector<unsigned char> doc_hex_bytes(const std::string& text) {
  std::vector<unsigned char> out;
  std::istringstream words(text);
  std::string word;
  static const std::regex byte_word("[0-9A-F]{2}");
  while (words >> word && std::regex_match(word, byte_word)) {
    out.push_back(static_cast<unsigned char>(std::stoi(word, nullptr, 16)));
  }
  return out;
}

// The examples of the document at path (relative to the source tree) by
// their heading line ("## ..."); empty when it cannot be read.
inline std::map<std::string, DocSection> doc_examples(const std::string& path) {
  std::map<std::string, DocSection> sections;
  std::istringstream lines(read_file(std::string(VIMU_SOURCE_DIR) + "/" + path));
  std::string line, heading;
  bool in_block = false;
  static const std::regex span("`([0-9A-F]{2}( [0-9A-F]{2})+)`");
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      if (in_block) sections[heading].blocks.emplace_back();
      continue;
    }
    if (in_block) {
      std::vector<unsigned char> row = doc_hex_bytes(line);
      auto& block = sections[heading].blocks.back();
      block.insert(block.end(), row.begin(), row.end());
      continue;
    }
    if (line.rfind("#", 0) == 0) {
      heading = line;
      continue;
    }
    for (std::sregex_iterator m(line.begin(), line.end(), span), end; m != end; ++m) {
      sections[heading].spans.push_back(doc_hex_bytes((*m)[1]));
    }
  }
  return sections;
}
