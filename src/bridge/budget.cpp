#include "bridge/budget.hpp"

#include <algorithm>
#include <cmath>

namespace bridge {

namespace {

double SecondsOf(base::Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::size_t Budget::LimitFor(double rate, base::Duration min_rtt) {
  const double bytes = rate * SecondsOf(min_rtt + kHeadroom);
  return std::max(kChunk, static_cast<std::size_t>(std::llround(std::max(bytes, 0.0))));
}

Budget::Go Budget::Decide(bool writable, std::size_t unacked, std::size_t limit) {
  if (unacked >= limit) return Go::kWaitAcks;
  return writable ? Go::kWrite : Go::kWaitWritable;
}

void Budget::Observe(Clock::time_point now, std::uint64_t written, std::size_t unacked,
                     base::Duration srtt) {
  // A reading that goes back in time or counts more unacknowledged than written is not used.
  if ((last_ && now < *last_) || unacked > written) return;
  last_ = now;
  const std::uint64_t acked = written - unacked;
  if (acked > acked_ || unacked == 0 || !progressed_) progressed_ = now;
  acked_ = std::max(acked_, acked);
  unacked_ = unacked;
  if (srtt > base::Duration::zero()) min_rtt_ = std::min(srtt, min_rtt_.value_or(srtt));

  // The rate over the last span, measured from the newest reading at least a span old; the first
  // span of a connection gives none, since a few early acknowledgements say little.
  samples_.push_back({now, acked_});
  while (samples_.size() > 1 && samples_[1].at <= now - kRateSpan) samples_.pop_front();
  const Sample& from = samples_.front();
  if (from.at <= now - kRateSpan) {
    const double rate = static_cast<double>(acked_ - from.acked) / SecondsOf(now - from.at);
    while (!rates_.empty() && rates_.back().bytes_per_s <= rate) rates_.pop_back();
    rates_.push_back({now, rate});
  }
  while (!rates_.empty() && rates_.front().at < now - kRateMemory) rates_.pop_front();
  Guard(now, srtt);
}

void Budget::Guard(Clock::time_point now, base::Duration srtt) {
  if (lifted_until_ && now < *lifted_until_) return;
  lifted_until_.reset();
  // Our own bytes, kept within the limit, queue for about the headroom on top of the path's own
  // round trip (the rest of them are on the wire). A queue longer than that by a margin, while
  // ours is within the limit, belongs to someone else.
  const auto mine = std::min(min_rtt(), kPathAtMost) + kHeadroom;
  // Within give or take one message: a slide goes beside a chunk.
  const bool within = unacked_ > 0 && unacked_ <= *limit() + kChunk;
  // Even the shortest round trip that long is a queue that was there all along: no need to wait.
  if (min_rtt() > kPathAtMost + kHeadroom + kForeignQueue) {
    lifted_until_ = now + kLift;
    foreign_since_.reset();
    return;
  }
  if (!within || min_rtt_ == std::nullopt || srtt <= mine + kForeignQueue) {
    foreign_since_.reset();
    return;
  }
  if (!foreign_since_) foreign_since_ = now;
  if (now - *foreign_since_ >= kForeignFor) {
    lifted_until_ = now + kLift;
    foreign_since_.reset();
  }
}

double Budget::rate() const {
  return rates_.empty() ? 0.0 : rates_.front().bytes_per_s;
}

std::optional<std::size_t> Budget::limit() const {
  if (lifted_until_) return std::nullopt;
  return LimitFor(rate(), min_rtt());
}

bool Budget::full() const {
  const auto l = limit();
  return last_ && l && Decide(true, unacked_, *l) == Go::kWaitAcks;
}

base::Duration Budget::recheck() const {
  using std::chrono::milliseconds;
  if (!min_rtt_) return milliseconds(20);
  return std::clamp<base::Duration>(*min_rtt_ / 4, milliseconds(5), milliseconds(50));
}

}  // namespace bridge
