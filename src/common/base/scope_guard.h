// Runs a clean-up step when the scope that registered it ends, on every way
// out. Guards run in the reverse order of their registration.
#pragma once

#include <utility>

template <typename F>
class scope_guard {
 public:
  explicit scope_guard(F step) : step_(std::move(step)) {}
  ~scope_guard() { step_(); }
  scope_guard(const scope_guard&) = delete;
  scope_guard& operator=(const scope_guard&) = delete;

 private:
  F step_;
};
