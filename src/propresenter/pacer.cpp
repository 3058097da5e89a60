/*
 * Turns the times of records and checks into one due action at a time; the caller supplies every
 * "now". Record and Checked move the stored times, Next compares them with "now" and updates its
 * own state as it answers, and deadline gives the earliest stored time worth waking for. Tally
 * keeps a separate count, released one period after its first event.
 */
#include "propresenter/pacer.hpp"

#include <algorithm>
#include <utility>

namespace propresenter {

Pacer::Pacer(Timing timing, bool heartbeat, Clock::time_point now)
    : timing_(timing),
      beat_(heartbeat ? Beat::kAwaited : Beat::kNotAsked),
      opened_(now),
      last_record_(now),
      check_at_(now + timing.check) {}

void Pacer::Record(Clock::time_point now, Heard what) {
  last_record_ = now;
  // The stream spoke while a check failed: it is alive.
  stalled_ = false;
  switch (what) {
    case Heard::kTracked:
      // Each tracked record restarts the quiet time: with settle at 200 ms, records at 0 and 150
      // ms give one report at 350 ms.
      settle_at_ = now + timing_.settle;
      check_at_ = now + timing_.check;
      break;
    case Heard::kHeartbeat:
      beat_ = Beat::kHeard;
      break;
    case Heard::kOther:
      break;
  }
}

void Pacer::Checked(Clock::time_point now, Answer answer) {
  check_at_ = now + timing_.check;
  switch (answer) {
    case Answer::kSame:
      break;
    case Answer::kChanged:
      // Reported as after any update.
      settle_at_ = now + timing_.settle;
      break;
    // Silence is measured up to the check's start, not its failure: with stall at 10 s, a check
    // begun after 9 s of silence that fails at 12 s proves nothing.
    case Answer::kFailed:
      // Without a heartbeat, a silent stream is dead only when ProPresenter cannot answer either.
      if (beat_ != Beat::kHeard && check_started_ - last_record_ >= timing_.stall) stalled_ = true;
      break;
  }
}

Pacer::Due Pacer::Next(Clock::time_point now) {
  // Tested first so that a settled change is still reported before the stream is declared dead.
  if (settle_at_ && now >= *settle_at_) {
    settle_at_.reset();
    return Due::kReport;
  }
  if (stalled_) return Due::kStalled;
  if (beat_ == Beat::kHeard && now - last_record_ >= timing_.stall) return Due::kStalled;
  if (beat_ == Beat::kAwaited && now >= opened_ + timing_.heartbeat_grace) {
    beat_ = Beat::kMissing;
    return Due::kNoHeartbeat;
  }
  // check_at_ stays put here, so kCheck comes back until Checked or a tracked record moves it.
  if (now >= check_at_) {
    check_started_ = now;
    return Due::kCheck;
  }
  return Due::kNothing;
}

Pacer::Clock::time_point Pacer::deadline() const {
  Clock::time_point at = check_at_;
  if (settle_at_) at = std::min(at, *settle_at_);
  if (beat_ == Beat::kHeard) at = std::min(at, last_record_ + timing_.stall);
  if (beat_ == Beat::kAwaited) at = std::min(at, opened_ + timing_.heartbeat_grace);
  return at;
}

std::size_t Tally::Take(Clock::time_point now, base::Duration period) {
  if (count_ == 0 || now < first_ + period) return 0;
  return std::exchange(count_, 0);
}

std::optional<Tally::Clock::time_point> Tally::deadline(base::Duration period) const {
  if (count_ == 0) return std::nullopt;
  return first_ + period;
}

}  // namespace propresenter
