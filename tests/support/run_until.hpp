#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace fakes {

// Runs `io` until `done` holds or `limit` passes; returns whether `done` holds. The loop wakes on
// every handler, so this waits on events, not on a clock.
inline bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                  std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace fakes
