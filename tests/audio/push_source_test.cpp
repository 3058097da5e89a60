/*
 * Checks a source whose chunks are pushed in by the program and taken out, oldest first, by an
 * awaiting reader. Pushes go straight into the source, while reads run on the fixture's
 * io_context, which moves only while a test drives it. The queue holds twenty chunks and outlives
 * a single run, so cancelling one reader leaves what is waiting to the next.
 */
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio/push_source.hpp"
#include "support/run_until.hpp"

namespace audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using support::AwaitFor;

// A whole chunk filled with one byte value, so a comparison shows which push it came from.
Chunk Tagged(int k) {
  return Chunk(kChunkBytes, static_cast<std::uint8_t>(k));
}

class PushSourceTest : public ::testing::Test {
 protected:
  base::Result<Chunk> Next(const base::Context& ctx) {
    auto r = AwaitFor(io_, src_.Next(ctx));
    if (!r) return base::Error::New("Next did not finish");
    return *std::move(r);
  }
  // A context that a timer cancels after `d`.
  base::Context CancelledAfter(std::chrono::milliseconds d) {
    base::Context ctx;
    auto timer = std::make_shared<asio::steady_timer>(io_, d);
    // The handler owns the timer through the shared pointer. Without that the timer would die on
    // return, its wait would be aborted, and the handler, which ignores the error code, would
    // cancel the context early.
    timer->async_wait([timer, ctx](boost::system::error_code) { ctx.Cancel(); });
    return ctx;
  }

  asio::io_context io_;
  // Declared after io_, so it is destroyed before the context its executor belongs to.
  PushSource src_{io_.get_executor()};
};

TEST_F(PushSourceTest, DropsPushesBeyondTwenty) {
  for (int k = 1; k <= 21; ++k) src_.Push(Tagged(k));
  base::Context ctx;
  for (int k = 1; k <= 20; ++k) {
    auto chunk = Next(ctx);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, Tagged(k));
  }
  auto r = Next(CancelledAfter(20ms));
  ASSERT_FALSE(r) << "the 21st chunk must have been dropped";
  EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();
}

TEST_F(PushSourceTest, WaitsForAPush) {
  base::Context ctx;
  std::optional<base::Result<Chunk>> got;
  // The lambda takes parameters instead of captures, because the closure is gone before the
  // coroutine runs, while parameters live in the coroutine's frame.
  asio::co_spawn(
      io_,
      [](PushSource& src, base::Context ctx, std::optional<base::Result<Chunk>>& got)
          -> asio::awaitable<void> { got.emplace(co_await src.Next(ctx)); }(src_, ctx, got),
      asio::detached);
  io_.poll();
  EXPECT_FALSE(got) << "Next returned before anything was pushed";

  Chunk odd = {1, 2, 3};  // any length passes unchanged
  src_.Push(odd);
  // poll may have left the context stopped, and run_for would then return at once.
  io_.restart();
  io_.run_for(5s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, odd);
}

TEST_F(PushSourceTest, CancelledWaitReturnsTheContextError) {
  auto r = Next(CancelledAfter(20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == base::ErrCanceled()) << r.error().message();
}

TEST_F(PushSourceTest, ChunkLeftByOneRunGoesToTheNext) {
  src_.Push(Tagged(1));
  src_.Push(Tagged(2));
  {
    base::Context run1;
    auto chunk = Next(run1);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, Tagged(1));
    // A chunk is waiting and the context has ended, so both outcomes are possible; the
    // cancellation must win. Close must not discard the chunk either, as the second run reads it.
    run1.Cancel();
    auto r = Next(run1);
    ASSERT_FALSE(r) << "a stopped run must not take the waiting chunk";
    EXPECT_TRUE(r.error() == base::ErrCanceled());
    EXPECT_FALSE(src_.Close());
  }
  base::Context run2;
  auto chunk = Next(run2);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, Tagged(2));
}

}  // namespace
}  // namespace audio
