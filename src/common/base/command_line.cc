/*
 * Reads the argument list one word per call to next(), keeping a cursor into the list and whether
 * "--" has been seen, and classifies each word as an operand or an option with its name and value.
 * It also reads a --jobs value in decimal digits.
 */
#include "common/base/command_line.h"

#include <algorithm>
#include <cstdlib>

std::optional<command_word> command_words::next() {
  while (next_ < args_.size()) {
    const std::string& arg = args_[next_++];
    // Once "--" has been seen, every word is an operand, even one such as "-x".
    if (options_ended_ || arg.empty() || arg[0] != '-' || arg == "-") {
      return command_word{.operand = true, .text = arg};
    }
    if (arg == "--") {
      options_ended_ = true;
      continue;
    }
    command_word word{.text = arg, .name = arg};
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      word.name = arg.substr(0, equals);
      word.value = arg.substr(equals + 1);
    }
    const bool takes_value =
        std::find(with_value_.begin(), with_value_.end(), word.name) != with_value_.end();
    // An option listed in with_value_ and given without "=" takes the next word, whatever that
    // word is: "--jobs --" gives the value "--".
    if (takes_value && !word.value) {
      if (next_ == args_.size()) {
        word.missing_value = true;
      } else {
        word.value = args_[next_++];
      }
    }
    return word;
  }
  return std::nullopt;
}

bool read_job_count(const std::string& text, unsigned* jobs) {
  // Allowing at most three digits keeps strtoul far from overflow before the 1 to 256 check; "007"
  // is accepted as 7.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value < 1 || value > max_command_jobs) return false;
  *jobs = static_cast<unsigned>(value);
  return true;
}
