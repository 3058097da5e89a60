#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.hpp"

namespace simulator {

struct Options {
  std::uint16_t port = 50001;
  std::string file;         // empty: the demo sermon installed with the simulator
  base::Duration every{0};  // zero: only by hand
  bool loop = false;
  std::string presentation;  // uuid or name; empty: the first
  bool heartbeat = true;     // false: an older ProPresenter that does not know timer/system_time
};

// Reads the command line into `o`; the exit status when the program should end at once (help,
// or a bad flag, reported on standard error).
std::optional<int> ParseArgs(int argc, char** argv, Options& o);

}  // namespace simulator
