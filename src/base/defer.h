// Runs a clean-up when the scope ends, on every way out, unless dismissed.
#pragma once

#include <utility>

namespace kestrel {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }

  /// Keeps the clean-up from running: the resource was handed on.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace kestrel
