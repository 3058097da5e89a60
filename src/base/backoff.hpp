#pragma once

#include <random>

#include "base/duration.hpp"

namespace base {

// The reconnect delay: doubling from `min` to `max`, with a random extra of up to half the delay
// on top, and back to `min` after a connection that lasted more than 30 s.
class Backoff {
 public:
  Backoff(Duration min, Duration max);
  // The wait after an attempt that lasted `lived`; the delay then doubles for the next one.
  Duration Next(Duration lived);

 private:
  Duration min_, max_, delay_;
  std::mt19937_64 rng_;
};

}  // namespace base
