#ifndef VORNEL_CLEANUP_H_
#define VORNEL_CLEANUP_H_

#include <utility>

namespace vornel {

// Runs a function when the scope is left, by any path (return or exception).
// Register it as soon as the thing to clean up exists.
template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { f_(); }

 private:
  F f_;
};

}  // namespace vornel

#endif  // VORNEL_CLEANUP_H_
