// The lock that keeps two pushes on one host from overlapping: flock(2) on
// "push.lock" in the state directory, held for as long as its owner lives
// and released by the kernel when the process ends, however it ends. The
// deep check keeps two of its runs apart, over their cursor, the same way
// with "verify.lock".
#pragma once

#include <string>

#include "common/base/status.h"
#include "common/base/unique_fd.h"

inline constexpr const char* push_lock_name = "push.lock";
inline constexpr const char* verify_lock_name = "verify.lock";

enum class push_lock_state { taken, held_elsewhere };

class push_lock {
 public:
  push_lock() = default;
  push_lock(push_lock&&) = default;
  push_lock& operator=(push_lock&&) = default;

  // Takes the lock `name` in `state_dir`, which must exist: creates the
  // lock file (0600) when it is missing, never through a link, and never
  // waits. `*state` says whether it was taken or another process holds it; a
  // failure carries the platform's text.
  [[nodiscard]] status take(const std::string& state_dir, push_lock_state* state,
                            const char* name = push_lock_name);

 private:
  unique_fd fd_;
};
