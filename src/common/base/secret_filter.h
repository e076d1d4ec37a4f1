// Texts that must never reach an output (a gateway token, a connection
// string, a password), taken out of whatever a server or a tool said before
// it is shown.
//
// The secrets are matched all at once (an Aho-Corasick automaton over every
// secret, built once, at the first apply() after an add()), so filtering a
// text takes time linear in its length whatever the number of secrets, and
// adding n secrets takes O(n log n) in all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class secret_filter {
 public:
  secret_filter();
  ~secret_filter();
  secret_filter(secret_filter&& other) noexcept;
  secret_filter& operator=(secret_filter&& other) noexcept;

  // Adds `secret`; an empty text is ignored.
  void add(std::string secret);
  // `text` with every stretch that an occurrence of a secret covers replaced
  // by "[secret]"; occurrences that overlap make one stretch. Safe to call
  // from several threads at once (but not beside add()).
  std::string apply(std::string_view text) const;

 private:
  struct matcher;
  const matcher& sealed() const;

  mutable std::vector<std::string> pending_;  // added since the matcher was built
  mutable std::unique_ptr<std::mutex> mutex_;
  mutable std::unique_ptr<matcher> matcher_;
};
