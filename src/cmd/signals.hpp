#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace cmd {

// Catches SIGINT and SIGTERM, calling `on_signal` for each, until Stop: while caught, a signal
// never ends the process, so a second Ctrl-C cannot cut a stop short.
class SignalCatcher {
 public:
  SignalCatcher(boost::asio::io_context& io, std::function<void()> on_signal)
      : signals_(io, SIGINT, SIGTERM), on_signal_(std::move(on_signal)) {
    Arm();
  }
  // Gives the two signals back their default effect.
  void Stop() {
    boost::system::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
  }

 private:
  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      on_signal_();
      Arm();
    });
  }

  boost::asio::signal_set signals_;
  std::function<void()> on_signal_;
};

}  // namespace cmd
