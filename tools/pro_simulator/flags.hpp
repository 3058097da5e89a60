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
  // A ProPresenter whose stream forgets, as users report of some versions:
  double miss_updates = 0;            // the share of changes never announced on the update stream
  base::Duration late_index{0};       // presentation/slide_index records come this late
  bool silent_heartbeat = false;      // timer/system_time is accepted but never sent
  std::optional<int> refusal_status;  // timer/system_time refused with this status ...
  std::string refusal_body;           // ... and this body
};

// Reads the command line into `o`; the exit status when the program should end at once (help,
// or a bad flag, reported on standard error).
std::optional<int> ParseArgs(int argc, char** argv, Options& o);

}  // namespace simulator
