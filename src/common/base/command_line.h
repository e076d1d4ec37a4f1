// The command-line words of the commands other than the job, read one after
// another the same way by each: options may stand among the operands, "--"
// ends the options, "-" and "" are operands, and an option with a value
// takes it as "--name=VALUE" or as the next word.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct command_word {
  bool operand = false;
  std::string text;                  // the word as given
  std::string name;                  // an option's name: the text before any "="
  std::optional<std::string> value;  // the text after "=", or the next word
  bool missing_value = false;        // an option with a value that was the last word
};

class command_words {
 public:
  // `args` without the program name; `with_value` names the options that
  // take a value.
  command_words(const std::vector<std::string>& args,
                std::initializer_list<std::string_view> with_value)
      : args_(args), with_value_(with_value) {}

  // The next word, or nothing after the last.
  std::optional<command_word> next();

 private:
  const std::vector<std::string>& args_;
  std::vector<std::string_view> with_value_;
  std::size_t next_ = 0;
  bool options_ended_ = false;
};

// The most jobs that --jobs of a command accepts.
inline constexpr unsigned max_command_jobs = 256;

// Reads the value of a --jobs option: a whole number from 1 to
// max_command_jobs in decimal digits alone. Returns false for any other text.
[[nodiscard]] bool read_job_count(const std::string& text, unsigned* jobs);
