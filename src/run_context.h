// The deadline-and-cancellation context of one run. Every operation that can
// wait takes one and fails, rather than waits, once it has ended. A context
// ends when its deadline passes or when it is cancelled, whichever comes
// first; a context without a deadline ends only when cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

class run_context {
 public:
  using clock = std::chrono::steady_clock;

  // A context that ends `timeout` from now.
  static run_context with_timeout(clock::duration timeout) {
    return run_context(clock::now() + timeout);
  }
  // A context with neither deadline nor cancellation, for clean-up steps.
  static run_context background() { return run_context(std::nullopt); }

  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;
  run_context(run_context&& other) noexcept
      : deadline_(other.deadline_), cancelled_(other.cancelled_.load()) {}

  void cancel() { cancelled_.store(true); }

  bool done() const {
    if (cancelled_.load()) return true;
    return deadline_ && clock::now() >= *deadline_;
  }

  // Time left before the deadline: zero once the context has ended, nullopt
  // when it has no deadline and is not cancelled.
  std::optional<clock::duration> remaining() const {
    if (cancelled_.load()) return clock::duration::zero();
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - clock::now();
    return left > clock::duration::zero() ? left : clock::duration::zero();
  }

  // Milliseconds for poll(2): -1 without a deadline, rounded up otherwise so
  // that a waiter never wakes just before the deadline and spins.
  int poll_timeout_ms() const {
    auto left = remaining();
    if (!left) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
  }

 private:
  explicit run_context(std::optional<clock::time_point> deadline)
      : deadline_(deadline) {}

  std::optional<clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
};
