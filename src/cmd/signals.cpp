#include "cmd/signals.hpp"

#include <boost/asio/post.hpp>

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#else
#include <boost/asio/signal_set.hpp>
#endif

namespace cmd {

namespace asio = boost::asio;

#if defined(_WIN32)

struct SignalCatcher::State {
  asio::io_context& io;
  std::function<void()> on_signal;
  bool caught = true;  // on the loop's side
};

namespace {

// Windows calls the console handler on a thread of its own.
std::mutex catcher_mu;
std::shared_ptr<SignalCatcher::State> catcher;  // guarded by catcher_mu

BOOL WINAPI OnConsoleEvent(DWORD type) {
  {
    std::lock_guard lock(catcher_mu);
    if (!catcher) return FALSE;  // not caught: Windows' default, the end of the process
    asio::post(catcher->io, [st = catcher] {
      if (st->caught) st->on_signal();
    });
  }
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // The window is closing (or the session ending): Windows ends the process as soon as this
  // returns. It waits here instead, while the loop stops the bridge and the process exits.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

SignalCatcher::SignalCatcher(asio::io_context& io, std::function<void()> on_signal)
    : state_(std::make_shared<State>(State{io, std::move(on_signal)})) {
  std::lock_guard lock(catcher_mu);
  catcher = state_;
  // A process started in a group of its own begins with Ctrl-C ignored; the bridge heeds it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

void SignalCatcher::Stop() {
  state_->caught = false;
  std::lock_guard lock(catcher_mu);
  if (catcher == state_) {
    catcher.reset();
    ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  }
}

#else

struct SignalCatcher::State {
  State(asio::io_context& io, std::function<void()> f)
      : signals(io, SIGINT, SIGTERM), on_signal(std::move(f)) {}
  asio::signal_set signals;
  std::function<void()> on_signal;
};

namespace {

void arm(const std::shared_ptr<SignalCatcher::State>& st) {
  st->signals.async_wait([st](const boost::system::error_code& ec, int) {
    if (ec) return;
    st->on_signal();
    arm(st);
  });
}

}  // namespace

SignalCatcher::SignalCatcher(asio::io_context& io, std::function<void()> on_signal)
    : state_(std::make_shared<State>(io, std::move(on_signal))) {
  arm(state_);
}

void SignalCatcher::Stop() {
  boost::system::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
}

#endif

SignalCatcher::~SignalCatcher() {
  Stop();
}

}  // namespace cmd
