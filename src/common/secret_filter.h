// Texts that must never reach an output (a gateway token, a connection
// string, a password), taken out of whatever a server or a tool said before
// it is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class secret_filter {
 public:
  // Adds `secret`; an empty text is ignored.
  void add(std::string secret);
  // `text` with every occurrence of a secret replaced by "[secret]".
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first, so none hides in another
};
