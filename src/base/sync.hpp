#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

// Coordination between tasks on the one event loop. Nothing here is thread-safe: all tasks run on
// the same thread, so state changes between suspension points are atomic by construction.
namespace base {

// Waits for `d`; returns no error when it passed, or ctx.Err() as soon as `ctx` ends.
boost::asio::awaitable<Error> Sleep(const Context& ctx, Duration d);

// A one-shot signal that any number of tasks can wait for.
class OneShot {
 public:
  explicit OneShot(const boost::asio::any_io_executor& ex);
  void Set();
  bool IsSet() const { return set_; }
  boost::asio::awaitable<void> Wait();
  // Returns ctx.Err() when `ctx` ends first.
  boost::asio::awaitable<Error> Wait(const Context& ctx);

 private:
  bool set_ = false;
  boost::asio::steady_timer timer_;
};

// How a wait with a deadline ended.
enum class Wake { kRung, kDeadline, kDone };

// A wake-up for one waiting task; a ring while nobody waits is kept for the next Wait.
class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& ex);
  void Ring();
  // Returns at once when rung since the last Wait; ctx.Err() when `ctx` ends first.
  boost::asio::awaitable<Error> Wait(const Context& ctx);
  // As Wait, but also gives up at `deadline`: one timer serves a task's own timeouts too.
  boost::asio::awaitable<Wake> WaitUntil(const Context& ctx,
                                         std::chrono::steady_clock::time_point deadline);

 private:
  bool rung_ = false;
  boost::asio::steady_timer timer_;
};

// A bounded queue whose producers never wait: an item that finds it full is dropped.
// Each accepted item rings `bell`, if one is given.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity, Doorbell* bell = nullptr) : cap_(capacity), bell_(bell) {}

  // Returns false when the queue was full and `v` was dropped.
  bool TryPush(T v) {
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    if (bell_) bell_->Ring();
    return true;
  }
  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  void Clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::size_t cap_;
  Doorbell* bell_;
  std::deque<T> items_;
};

// Tracks spawned tasks so an owner can wait until all have ended. A task's stray exception is
// logged, never propagated.
class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& ex);
  void Spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Spawns a detached task whose stray exception is logged.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace base
