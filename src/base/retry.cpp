/*
 * Runs attempts one after another in a single coroutine, turning each one's result and duration
 * into either an end or a pause.
 */
#include "base/retry.hpp"

#include "base/backoff.hpp"
#include "base/sync.hpp"

namespace base {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> RetryLoop(Context ctx, Duration min, Duration max, std::string name,
                                       Logf logf,
                                       std::function<boost::asio::awaitable<Attempt>()> attempt,
                                       std::function<void(const Error&)> on_retry) {
  Backoff backoff(min, max);
  for (;;) {
    const auto start = Clock::now();
    const Attempt a = co_await attempt();
    // A context that ended during the attempt leaves here too, so a shutdown is neither logged as
    // a disconnection nor passed to `on_retry`.
    if (a.stop || ctx.Done()) co_return;
    const Duration wait = backoff.Next(Clock::now() - start);
    Logfmt(logf, "{}: disconnected ({}), retrying in {}", name, a.why,
           FormatDuration(Round(wait, 1ms)));
    if (on_retry) on_retry(a.why);
    // Named first: g++ 12 miscompiles a co_await inside an if condition within a loop.
    const Error slept = co_await Sleep(ctx, wait);
    // Sleep gives an error only when `ctx` ended, so no further attempt starts.
    if (slept) co_return;
  }
}

}  // namespace base
