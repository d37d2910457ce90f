// Runs a clean-up when the scope ends, on every way out.
#pragma once

#include <utility>

namespace kestrel {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

}  // namespace kestrel
