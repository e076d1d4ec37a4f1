// The job's one error value. A status is either ok or carries exactly one
// message text. The job's own failures use fixed lower-case texts; platform
// failures carry the platform's text. Callers pass a status on unchanged or
// replace it with a fixed text of their own; they never wrap one message in
// another.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] status {
 public:
  // An ok status.
  status() = default;

  static status error(std::string message) {
    status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  // The text of errno value `err`, as the platform words it.
  static status from_errno(int err);

  bool ok() const { return !failed_; }
  // Empty for an ok status.
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Returns a failed status from the enclosing function.
#define RETURN_IF_ERROR(expr)                                \
  do {                                                       \
    status status_macro_value = (expr);                      \
    if (!status_macro_value.ok()) return status_macro_value; \
  } while (0)
