#pragma once

#include <chrono>
#include <optional>

#include "base/duration.hpp"

namespace propresenter {

// The follower's clock on one connection, free of I/O: when a burst of updates has settled and
// what shows is reported, and when a silent stream counts as dead or, on a stream without the
// heartbeat, is checked by asking ProPresenter. It is told "now" and what happened, and says what
// is due; Client::follow carries that out.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Due {
    kNothing,  // wait for the next record, or until deadline()
    kReport,   // updates have settled: report what shows when it changed
    kCheck,    // silent for the stall time on a stream without the heartbeat: ask ProPresenter
    kStalled,  // silent for the stall time although the heartbeat was asked for: a dead stream
    kMissed,   // a check found a change the stream never sent, and it has been reported
  };

  struct Timing {
    base::Duration settle;  // quiet time after a tracked update before a report
    base::Duration stall;   // longest silence of the stream
  };

  // Starts at `now`, as the stream opens. `heartbeat`: the stream carries ProPresenter's heartbeat,
  // so silence means a dead stream rather than a still screen.
  Pacer(Timing timing, bool heartbeat, Clock::time_point now);

  // A record arrived at `now`; `tracked` when it was one of the followed items and decoded.
  void Record(Clock::time_point now, bool tracked);
  // The check asked for by kCheck answered at `now`; `changed` when what it read differs from
  // what the stream had said.
  void Checked(Clock::time_point now, bool changed);
  // What is due at `now`. Ask again after acting on it: several things can fall due at once.
  Due Next(Clock::time_point now);
  // When something falls due next, for the wait when Next said kNothing.
  Clock::time_point deadline() const;

 private:
  Timing timing_;
  bool heartbeat_;
  std::optional<Clock::time_point> settle_at_;
  Clock::time_point stall_at_;
  bool missed_ = false;
};

}  // namespace propresenter
