#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace support {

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

namespace detail {
template <class T>
boost::asio::awaitable<void> Store(boost::asio::awaitable<T> task,
                                   std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts `task` on `io`; its result lands in the returned slot. A stray exception fails loudly.
template <class T>
std::shared_ptr<std::optional<T>> Spawn(boost::asio::io_context& io,
                                        boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, detail::Store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  return out;
}

// Runs `io` until `task` has finished or `limit` passes; empty when it did not finish.
template <class T>
std::optional<T> AwaitFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto out = Spawn(io, std::move(task));
  if (!RunUntil(
          io, [&] { return out->has_value(); }, limit))
    return std::nullopt;
  return std::move(**out);
}

// Runs `io` until `task` has finished (20 s at most) and returns its result.
template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto out = AwaitFor(io, std::move(task));
  if (!out) throw std::runtime_error("the task did not finish");
  return std::move(*out);
}

inline void Await(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
    *done = true;
    if (e) std::rethrow_exception(e);
  });
  if (!RunUntil(io, [&] { return *done; })) throw std::runtime_error("the task did not finish");
}

}  // namespace support
