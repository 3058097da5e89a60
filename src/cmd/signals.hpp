#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace cmd {

// Catches the requests to stop, calling `on_signal` on the event loop for each, until Stop: while
// caught, a request never ends the process, so a second Ctrl-C cannot cut a stop short. On POSIX
// systems they are SIGINT and SIGTERM; on Windows Ctrl-C, Ctrl-Break and the closing of the
// console window (or the end of the session), after which Windows ends the process within
// about 5 s: its stop runs meanwhile, and the process exits when that is done.
class SignalCatcher {
 public:
  SignalCatcher(boost::asio::io_context& io, std::function<void()> on_signal);
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;
  // Gives the requests back their default effect.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cmd
