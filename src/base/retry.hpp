#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace base {

// How one attempt of a retry loop ended.
struct Attempt {
  Error why;          // why the connection or the attempt ended
  bool stop = false;  // no further attempt
};

// Makes `attempt` again and again until one says stop or `ctx` ends. After every other attempt it
// logs "`name`: disconnected (why), retrying in wait", calls `on_retry` (when set) with why, and
// waits with back-off from `min` to `max`: the first attempt at once, then the delay doubles, a
// random half of it on top, back to `min` after an attempt that lasted over 30 s.
boost::asio::awaitable<void> RetryLoop(Context ctx, Duration min, Duration max, std::string name,
                                       Logf logf,
                                       std::function<boost::asio::awaitable<Attempt>()> attempt,
                                       std::function<void(const Error&)> on_retry = {});

}  // namespace base
