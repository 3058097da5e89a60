#pragma once

// The terminal side of the rehearsal tools: single keys, and the requests to stop they heed.

#include <csignal>

#include <boost/asio/signal_set.hpp>

#if defined(_WIN32)
#else
#include <termios.h>
#endif

namespace standins {

// Puts the terminal (on Windows the console) on standard input, when there is one, into
// single-key mode for its lifetime.
class KeyMode {
 public:
  KeyMode();
  ~KeyMode();
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  bool tty() const { return tty_; }

 private:
#if defined(_WIN32)
  unsigned long saved_ = 0;  // the console's input mode
#else
  termios saved_{};
#endif
  bool tty_ = false;
};

// Adds the requests to stop that a rehearsal tool heeds: Ctrl-C everywhere, then SIGTERM on POSIX
// systems and Ctrl-Break on Windows (what the tests and the demo send there).
void AddStopSignals(boost::asio::signal_set& signals);

// Readies the standard streams of a tool: a peer that goes away must end a write with an error, not
// end the process (POSIX systems end it with SIGPIPE), and on Windows the output is bytes, without
// the CR that text mode adds before each line feed.
void PrepareStdio();

}  // namespace standins
