/*
 * Switches the terminal on standard input to single keys and back, and sets up stop signals and
 * output streams, with separate Windows and POSIX branches. KeyMode saves the mode on construction
 * and restores it on destruction. Without a terminal it changes nothing.
 */
#include "standins/terminal.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace standins {

#if defined(_WIN32)

KeyMode::KeyMode() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  tty_ = ::GetConsoleMode(in, &mode) != 0;
  if (!tty_) return;
  saved_ = mode;
  // Keys without Enter; Ctrl-C still interrupts.
  ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
}

KeyMode::~KeyMode() {
  if (tty_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_);
}

#else

KeyMode::KeyMode() {
  tty_ = ::isatty(0) && ::tcgetattr(0, &saved_) == 0;
  if (!tty_) return;
  // Keys without Enter; Ctrl-C still interrupts.
  termios raw = saved_;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With VMIN 1 and VTIME 0 a read blocks until one byte is there, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
}

KeyMode::~KeyMode() {
  if (tty_) ::tcsetattr(0, TCSANOW, &saved_);
}

#endif

void AddStopSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
#if defined(_WIN32)
  signals.add(SIGBREAK);
#else
  signals.add(SIGTERM);
#endif
}

void PrepareStdio() {
#if defined(_WIN32)
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#else
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace standins
