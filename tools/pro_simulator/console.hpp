#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "simulator.hpp"
#include "standins/terminal.hpp"

namespace simulator {

using standins::KeyMode;

inline constexpr const char* kKeys =
    "keys: space or n next, p previous, b blank, c clear, s show, q quit";

// Acts on one key pressed on the terminal; unknown keys are ignored.
void Key(Simulator& sim, char key);

// Acts on one line of standard input ("next", "prev", "blank", "clear", "show", "quit").
void Command(Simulator& sim, std::string_view line);

// Feeds standard input to `sim` until `ctx` ends or the input does: keys on a terminal (`tty`),
// lines otherwise.
boost::asio::awaitable<void> ReadInput(Simulator& sim, base::Context ctx, bool tty);

}  // namespace simulator
