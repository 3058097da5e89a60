#pragma once

#include <termios.h>

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "simulator.hpp"

namespace simulator {

inline constexpr const char* kKeys =
    "keys: space or n next, p previous, b blank, c clear, s show, q quit";

// Acts on one key pressed on the terminal; unknown keys are ignored.
void Key(Simulator& sim, char key);

// Acts on one line of standard input ("next", "prev", "blank", "clear", "show", "quit").
void Command(Simulator& sim, std::string_view line);

// Feeds standard input to `sim` until `ctx` ends or the input does: keys on a terminal (`tty`),
// lines otherwise.
boost::asio::awaitable<void> ReadInput(Simulator& sim, base::Context ctx, bool tty);

// Puts the terminal on standard input, when there is one, into single-key mode for its lifetime.
class KeyMode {
 public:
  KeyMode();
  ~KeyMode();
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  bool tty() const { return tty_; }

 private:
  termios saved_{};
  bool tty_ = false;
};

}  // namespace simulator
