// The deadline-and-cancellation context of one run. Every operation that can
// wait takes one and fails, rather than waits, once it has ended. A context
// ends when its deadline passes, when it is cancelled, or when the stop flag
// it watches is set, whichever comes first; a context without a deadline ends
// only when cancelled. Neither a cancellation nor the stop flag wakes a
// waiter, so a wait that must notice them sleeps in short slices.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

class run_context {
 public:
  using clock = std::chrono::steady_clock;

  // The stop flag is set from a signal handler, where only a lock-free
  // atomic may be touched.
  static_assert(std::atomic<bool>::is_always_lock_free);

  // A context that ends `timeout` from now, or as soon as `*stop` is set when
  // `stop` is given; `*stop` must outlive the context.
  static run_context with_timeout(clock::duration timeout,
                                  const std::atomic<bool>* stop = nullptr) {
    return run_context(clock::now() + timeout, stop);
  }
  // A context with neither deadline nor cancellation, for clean-up steps.
  static run_context background() { return run_context(std::nullopt, nullptr); }

  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;
  run_context(run_context&& other) noexcept
      : deadline_(other.deadline_), stop_(other.stop_), cancelled_(other.cancelled_.load()) {}

  void cancel() { cancelled_.store(true); }

  bool done() const {
    if (stopped()) return true;
    return deadline_ && clock::now() >= *deadline_;
  }

  // Time left before the deadline: zero once the context has ended, nullopt
  // when it has no deadline and is not cancelled.
  std::optional<clock::duration> remaining() const {
    if (stopped()) return clock::duration::zero();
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
  run_context(std::optional<clock::time_point> deadline, const std::atomic<bool>* stop)
      : deadline_(deadline), stop_(stop) {}

  bool stopped() const { return cancelled_.load() || (stop_ != nullptr && stop_->load()); }

  std::optional<clock::time_point> deadline_;
  const std::atomic<bool>* stop_;
  std::atomic<bool> cancelled_{false};
};
