#pragma once
// ScopeExit runs a clean-up when the scope that holds it ends, on every way
// out, unless Dismiss() was called first: the usual way to undo a partial
// change once, instead of at each early return.
//
//   auto undo = ScopeExit([&] { journal.Rollback(); });
//   if (Error err = stage()) return err;  // rolled back
//   undo.Dismiss();                       // kept
//   return {};

#include <concepts>
#include <utility>

namespace kavrel {

template <std::invocable F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void Dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace kavrel
