/*
 * Exercises the building blocks of asynchronous code: errors compared by identity, contexts that
 * pass their end down to children, waits that a context cuts short, and backoff. Coroutines are
 * spawned on a local io_context. Where they must already be waiting, poll brings them to that
 * point, the test then changes the state, and run_for lets them finish within 5 s. Results land in
 * locals captured by reference, which must outlive the coroutines.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/backoff.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Error, WrappedCausesKeepTheirIdentity) {
  const base::Error plain = base::Error::New("EOF");
  const base::Error wrapped =
      base::Error::Wrap("audio file shorter than one chunk: ", base::ErrEOF());
  EXPECT_EQ(wrapped.message(), "audio file shorter than one chunk: EOF");
  // Is follows the chain of causes while == compares the error itself, so a wrapped ErrEOF matches
  // the first and not the second.
  EXPECT_TRUE(wrapped.Is(base::ErrEOF()));
  EXPECT_FALSE(wrapped == base::ErrEOF());
  EXPECT_FALSE(plain.Is(base::ErrEOF())) << "same text, other identity";
  EXPECT_TRUE(base::Error::Wrap("x: ", wrapped).Is(base::ErrEOF()));
  // A default Error means success and tests false.
  EXPECT_FALSE(base::Error());
}

TEST(Context, ChildrenEndWithTheirParentAndSayWhy) {
  asio::io_context io;
  base::Context root;
  base::Context child = root.Child();
  base::Context grandchild = child.Child();
  base::Context sibling = root.Child();
  int fired = 0;
  auto hook = grandchild.OnDone([&] { ++fired; });
  auto removed = grandchild.OnDone([&] { fired += 100; });
  // Taken off before the end, so its 100 must not be added: the count below is 1, not 101.
  removed.Reset();
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), base::ErrCanceled());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // The loop has not run yet, so Cancel itself called the hook.
  EXPECT_EQ(fired, 1);
  // A hook registered after the end runs at once.
  auto late = child.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);

  base::Context timed = root.WithTimeout(io.get_executor(), 10ms);
  base::Context under = timed.Child();
  // Lets the 10 ms timer fire. The context named under has no deadline of its own and takes the
  // reason from its parent.
  io.run_for(5s);
  EXPECT_EQ(under.Err(), base::ErrDeadlineExceeded());
  EXPECT_EQ(under.Err().message(), "context deadline exceeded");
}

TEST(Sync, SleepAndDoorbellEndWithTheirContext) {
  asio::io_context io;
  base::Context ctx;
  std::optional<base::Error> slept, rang;
  base::Doorbell bell(io.get_executor());
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await base::Sleep(ctx, 1h); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { rang = co_await bell.Wait(ctx); }, asio::detached);
  // Brings both coroutines to their waits, so that Cancel has to wake them instead of being
  // noticed on entry.
  io.poll();
  ctx.Cancel();
  io.run_for(5s);
  EXPECT_EQ(slept, base::ErrCanceled());
  EXPECT_EQ(rang, base::ErrCanceled());
}

TEST(Sync, QueueDropsWhenFullAndRingsItsBell) {
  asio::io_context io;
  base::Doorbell bell(io.get_executor());
  base::Queue<int> q(2, &bell);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // The queue holds 2: the third value is refused, and the older ones stay in order.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  // The rings happened while nobody waited: the next wait returns at once.
  std::optional<base::Error> rang;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { rang = co_await bell.Wait(base::Context()); },
      asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(rang.has_value());
  EXPECT_FALSE(*rang);
}

TEST(Sync, TaskGroupWaitsForEveryTask) {
  asio::io_context io;
  base::TaskGroup tasks(io.get_executor());
  base::OneShot gate(io.get_executor());
  int finished = 0;
  bool waited = false;
  for (int i = 0; i < 3; ++i) {
    // The lambda object is gone after this statement while its coroutine lives on. gate and
    // finished therefore come in as parameters, kept in the coroutine's frame, and not as
    // captures.
    tasks.Spawn([](base::OneShot& g, int& f) -> asio::awaitable<void> {
      co_await g.Wait();
      ++f;
    }(gate, finished));
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tasks.Wait();
        waited = true;
      },
      asio::detached);
  // The tasks are now held at the gate, so the group's Wait must still be pending.
  io.poll();
  EXPECT_FALSE(waited);
  gate.Set();
  io.run_for(5s);
  EXPECT_TRUE(waited);
  EXPECT_EQ(finished, 3);
}

TEST(Backoff, DoublesToTheCapWithJitterOnTopAndResets) {
  // Each row: the range of the wait after consecutive failures with the defaults.
  const std::pair<base::Duration, base::Duration> want[] = {
      {500ms, 750ms}, {1s, 1500ms}, {2s, 3s}, {4s, 6s}, {8s, 12s}, {15s, 22500ms}, {15s, 22500ms},
  };
  // The jitter varies, so a single round could pass by luck.
  for (int trial = 0; trial < 50; ++trial) {
    base::Backoff b(500ms, 15s);
    for (const auto& [lo, hi] : want) {
      // The wait doubles from 500 ms and stops at 15 s, where doubling would give 16 s. Up to half
      // is added on top, so 15 s may become 22.5 s. A connection of 1 s is too short to reset it.
      const base::Duration w = b.Next(1s);
      ASSERT_GE(w, lo);
      ASSERT_LE(w, hi);
    }
    const base::Duration after_long = b.Next(31s);
    ASSERT_GE(after_long, 500ms);
    ASSERT_LE(after_long, 750ms);
    // The 31 s call went back to the first step; this one counts as another failure and moves to
    // the second, 1 s or more.
    const base::Duration after_exactly_30s = b.Next(30s);
    ASSERT_GE(after_exactly_30s, 1s) << "only a connection of more than 30 s resets";
  }
}

}  // namespace
