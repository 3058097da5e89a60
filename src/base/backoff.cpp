#include "base/backoff.hpp"

#include <algorithm>
#include <cstdint>

namespace base {

using namespace std::chrono_literals;

Backoff::Backoff(Duration min, Duration max)
    : min_(min), max_(max), delay_(min), rng_(std::random_device{}()) {}

Duration Backoff::Next(Duration lived) {
  if (lived > 30s) delay_ = min_;
  std::uniform_int_distribution<std::int64_t> jitter(0, delay_.count() / 2);
  const Duration wait = delay_ + Duration(jitter(rng_));
  delay_ = std::min(delay_ * 2, max_);
  return wait;
}

}  // namespace base
