#include "common/base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each word as one line: "operand TEXT", or "option NAME[=VALUE]" with
// "(missing)" for a value that was not given.
std::vector<std::string> read_words(const std::vector<std::string>& args) {
  command_words words(args, {"--dir", "--jobs"});
  std::vector<std::string> lines;
  while (const auto word = words.next()) {
    if (word->operand) {
      lines.push_back("operand " + word->text);
    } else if (word->missing_value) {
      lines.push_back("option " + word->name + " (missing)");
    } else {
      lines.push_back("option " + word->name + (word->value ? "=" + *word->value : ""));
    }
  }
  return lines;
}

TEST(CommandWordsTest, ReadsOptionsAndOperandsAsTheCommandsDo) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{"a", "--deep", "b"}, {"operand a", "option --deep", "operand b"}},
      {{"--dir", "x", "--dir=y", "--dir="}, {"option --dir=x", "option --dir=y", "option --dir="}},
      // The next word is the value even when it looks like an option.
      {{"--jobs", "--dir"}, {"option --jobs=--dir"}},
      {{"--dir"}, {"option --dir (missing)"}},
      // A flag given a value keeps it, for the command to refuse.
      {{"--deep=1"}, {"option --deep=1"}},
      {{"-", "", "--", "--deep", "-x"}, {"operand -", "operand ", "operand --deep", "operand -x"}},
      {{"--", "--"}, {"operand --"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(read_words(c.args), c.expected) << shown;
  }
}

}  // namespace
