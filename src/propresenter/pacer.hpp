#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/duration.hpp"

namespace propresenter {

// The follower's clock on one connection, free of I/O: when a burst of updates has settled and
// what shows is reported, when ProPresenter is asked for the three items because the stream has
// said nothing of them for a while, and when the stream counts as dead. It is told "now" and what
// happened, and says what is due; Client::watch carries that out.
//
// ProPresenter's stream can leave changes out, so quiet is always checked by asking. Silence
// alone ends a stream only once its heartbeat has been heard: a stream that never carried one is
// dead only when it has been silent for the stall time and a check made after that failed.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Due {
    kNothing,      // wait for the next record, or until deadline()
    kReport,       // updates have settled: report what shows when it changed
    kCheck,        // no tracked record for the check time: ask ProPresenter, then call Checked
    kStalled,      // the stream is dead
    kNoHeartbeat,  // the heartbeat was asked for but has not come within its grace: said once
  };

  // What a record was.
  enum class Heard {
    kTracked,    // one of the followed items, decoded
    kHeartbeat,  // timer/system_time
    kOther,      // anything else, or a tracked item that did not decode
  };

  // What a check found.
  enum class Answer { kSame, kChanged, kFailed };

  struct Timing {
    base::Duration settle;           // quiet time after a tracked update before a report
    base::Duration stall;            // longest silence of the stream
    base::Duration check;            // time without a tracked record before asking
    base::Duration heartbeat_grace;  // how long a stream may take to carry its first heartbeat
  };

  // Starts at `now`, as the stream opens and the items have been read. `heartbeat`: the stream
  // was asked for ProPresenter's heartbeat.
  Pacer(Timing timing, bool heartbeat, Clock::time_point now);

  void Record(Clock::time_point now, Heard what);
  // The check asked for by kCheck answered at `now`.
  void Checked(Clock::time_point now, Answer answer);
  // What is due at `now`. Ask again after acting on it: several things can fall due at once.
  Due Next(Clock::time_point now);
  // When something falls due next, for the wait when Next said kNothing.
  Clock::time_point deadline() const;

 private:
  enum class Beat { kNotAsked, kAwaited, kMissing, kHeard };

  Timing timing_;
  Beat beat_;
  Clock::time_point opened_;
  Clock::time_point last_record_;
  Clock::time_point check_at_;
  Clock::time_point check_started_{};
  std::optional<Clock::time_point> settle_at_;
  bool stalled_ = false;
};

// Counts events for a summary line said at most once a period: the line falls due one period
// after the first event it covers, and covers every event until then.
class Tally {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(Clock::time_point now) {
    if (count_++ == 0) first_ = now;
  }
  // How many events the line due at `now` covers, starting over; 0 when none is due.
  std::size_t Take(Clock::time_point now, base::Duration period);
  // When the next line falls due; nullopt while nothing was counted.
  std::optional<Clock::time_point> deadline(base::Duration period) const;

 private:
  std::size_t count_ = 0;
  Clock::time_point first_{};
};

}  // namespace propresenter
