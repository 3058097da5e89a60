#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace fakes {

// Runs `task` on `io` until it finishes or `bound` passes; empty when it did not finish.
// Other work on `io` runs only as far as the task needs it.
template <class T>
std::optional<T> RunCo(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  struct State {
    bool done = false;
    std::exception_ptr stray;
    std::optional<T> out;
  };
  auto s = std::make_shared<State>();
  // Results without a default value cannot pass through co_spawn's handler: store them here.
  auto run = [](std::shared_ptr<State> s,
                boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    s->out.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(io, run(s, std::move(task)), [s](std::exception_ptr e) {
    s->done = true;
    s->stray = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  io.restart();
  while (!s->done && io.run_one_until(deadline) > 0) {
  }
  if (s->stray) std::rethrow_exception(s->stray);
  return std::move(s->out);
}

}  // namespace fakes
