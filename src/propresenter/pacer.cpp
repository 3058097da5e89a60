#include "propresenter/pacer.hpp"

#include <algorithm>

namespace propresenter {

Pacer::Pacer(Timing timing, bool heartbeat, Clock::time_point now)
    : timing_(timing), heartbeat_(heartbeat), stall_at_(now + timing.stall) {}

void Pacer::Record(Clock::time_point now, bool tracked) {
  stall_at_ = now + timing_.stall;
  if (tracked) settle_at_ = now + timing_.settle;
}

void Pacer::Checked(Clock::time_point now, bool changed) {
  stall_at_ = now + timing_.stall;
  if (!changed) return;
  // Reported as after any update; the connection ends once the report is out.
  settle_at_ = now + timing_.settle;
  missed_ = true;
}

Pacer::Due Pacer::Next(Clock::time_point now) {
  if (settle_at_ && now >= *settle_at_) {
    settle_at_.reset();
    return Due::kReport;
  }
  if (missed_ && !settle_at_) return Due::kMissed;
  if (now >= stall_at_) return heartbeat_ ? Due::kStalled : Due::kCheck;
  return Due::kNothing;
}

Pacer::Clock::time_point Pacer::deadline() const {
  return settle_at_ ? std::min(*settle_at_, stall_at_) : stall_at_;
}

}  // namespace propresenter
