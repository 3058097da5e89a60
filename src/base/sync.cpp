/*
 * Turns timers into signals: a waiter sleeps on a timer, and whoever changes the state sets a flag
 * first and then cancels that timer. Cancelling only wakes; the waiter checks the flag and the
 * context again in a loop, so waking for another reason does no harm. TaskGroup adds a count of
 * running tasks and rings a Doorbell when it falls to zero.
 */
#include "base/sync.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace base {

namespace asio = boost::asio;

namespace {

// Returns the error code of a cancelled wait as a value instead of throwing it, since cancelling
// is the normal way to wake a waiter.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void LogStray(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log(fmt::format("internal error: {}", ex.what()));
  } catch (...) {
    Log("internal error: unknown exception");
  }
}

// Waits on `timer` until it is cancelled or expires, or `ctx` ends.
asio::awaitable<void> WaitTimer(asio::steady_timer& timer, const Context* ctx) {
  Context::Hook hook;
  if (ctx) hook = ctx->OnDone([&timer] { timer.cancel(); });
  co_await timer.async_wait(kAwait);
}

}  // namespace

asio::awaitable<Error> Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) co_return ctx.Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await WaitTimer(timer, &ctx);
  // An expired and a cancelled timer look alike here, so the context alone tells which it was.
  co_return ctx.Err();
}

OneShot::OneShot(const asio::any_io_executor& ex)
    : timer_(ex, asio::steady_timer::time_point::max()) {}

void OneShot::Set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> OneShot::Wait() {
  while (!set_) co_await WaitTimer(timer_, nullptr);
}

asio::awaitable<Error> OneShot::Wait(const Context& ctx) {
  while (!set_ && !ctx.Done()) co_await WaitTimer(timer_, &ctx);
  co_return set_ ? Error() : ctx.Err();
}

Doorbell::Doorbell(const asio::any_io_executor& ex)
    : timer_(ex, asio::steady_timer::time_point::max()) {}

void Doorbell::Ring() {
  rung_ = true;
  timer_.cancel();
}

asio::awaitable<Error> Doorbell::Wait(const Context& ctx) {
  while (!rung_ && !ctx.Done()) co_await WaitTimer(timer_, &ctx);
  if (!rung_) co_return ctx.Err();
  // Uses up the ring: several rings before one Wait count as one.
  rung_ = false;
  co_return Error();
}

asio::awaitable<Wake> Doorbell::WaitUntil(const Context& ctx,
                                          std::chrono::steady_clock::time_point deadline) {
  while (!rung_ && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    timer_.expires_at(deadline);
    co_await WaitTimer(timer_, &ctx);
  }
  // Without this the next Wait would find an expired timer and loop without sleeping.
  timer_.expires_at(asio::steady_timer::time_point::max());
  if (rung_) {
    rung_ = false;
    co_return Wake::kRung;
  }
  co_return ctx.Done() ? Wake::kDone : Wake::kDeadline;
}

// Shared with each task's completion handler, so the count outlives the TaskGroup if need be.
struct TaskGroup::State {
  explicit State(const asio::any_io_executor& ex) : ex(ex), idle(ex) {}
  asio::any_io_executor ex;
  std::size_t running = 0;
  Doorbell idle;
};

TaskGroup::TaskGroup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

void TaskGroup::Spawn(asio::awaitable<void> task) {
  ++state_->running;
  asio::co_spawn(state_->ex, std::move(task), [s = state_](std::exception_ptr e) {
    LogStray(e);
    if (--s->running == 0) s->idle.Ring();
  });
}

// Checks the count after each ring, since a ring kept from an earlier fall to zero can arrive
// while newer tasks still run.
asio::awaitable<void> TaskGroup::Wait() {
  static const Context never;
  while (state_->running > 0) co_await state_->idle.Wait(never);
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { LogStray(e); });
}

}  // namespace base
