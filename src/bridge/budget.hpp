#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/duration.hpp"

namespace bridge {

// How much audio one connection may have in the network, free of I/O: never more than leaves it.
// A modem's deep buffer further along the path fills with whatever TCP sends, and a slide written
// after that waits behind all of it; kept to what the link acknowledges in one round trip and a
// little, that buffer stays nearly empty. It is fed readings of the connection (bytes written,
// bytes not yet acknowledged, the smoothed round-trip time) and says whether a chunk may go.
//
// It cannot tell its own queue from another flow's (a livestream's upload on the same link), and
// yielding to another flow's queue only starves the audio. So while the round trip stays well
// above what our own bytes in flight can explain, the limit is lifted for a while. Where it cannot
// tell, it errs towards lifting: without the limit the audio goes as it did before it.
class Budget {
 public:
  using Clock = std::chrono::steady_clock;

  // One audio chunk's message on the wire: 3200 bytes with a masked frame header.
  static constexpr std::size_t kChunk = 3208;
  // The acknowledged rate is the best one over this span...
  static constexpr base::Duration kRateSpan = std::chrono::seconds(1);
  // ... among those measured in the last:
  static constexpr base::Duration kRateMemory = std::chrono::seconds(3);
  // In flight beyond one round trip, so that the link never idles between acknowledgements.
  static constexpr base::Duration kHeadroom = std::chrono::milliseconds(250);
  // A round trip this much longer than the path's own and our headroom...
  static constexpr base::Duration kForeignQueue = std::chrono::milliseconds(250);
  // ... counting the path's own as at most this: a shortest round trip longer than that is
  // another flow's standing queue, there since before the connection opened.
  static constexpr base::Duration kPathAtMost = std::chrono::milliseconds(250);
  // ... for this long is another flow's queue, and lifts the limit...
  static constexpr base::Duration kForeignFor = std::chrono::seconds(2);
  // ... for this long; then the limit is tried again.
  static constexpr base::Duration kLift = std::chrono::seconds(60);

  // The bytes that may be in flight at `rate` bytes a second with `min_rtt` (zero when unknown):
  // what the link acknowledges in one round trip and the headroom, and at least one chunk.
  static std::size_t LimitFor(double rate, base::Duration min_rtt);

  // What a writer with a chunk should do.
  enum class Go {
    kWrite,
    kWaitWritable,  // the kernel holds enough unsent bytes
    kWaitAcks,      // enough is in flight: wait for acknowledgements
  };
  // A chunk goes only when the socket takes it and less than `limit` is in flight.
  static Go Decide(bool writable, std::size_t unacked, std::size_t limit);

  // A reading of the connection at `now`: all the bytes written on it so far, those of them the
  // peer has not acknowledged yet, and the smoothed round-trip time (zero when unknown).
  void Observe(Clock::time_point now, std::uint64_t written, std::size_t unacked,
               base::Duration srtt);

  // The best acknowledged rate, in bytes a second, as of the last reading.
  double rate() const;
  // The shortest round trip seen on the connection; zero before the first.
  base::Duration min_rtt() const { return min_rtt_.value_or(base::Duration::zero()); }
  // The bytes that may be in flight now; none is the limit lifted.
  std::optional<std::size_t> limit() const;
  // Whether the last reading leaves no room for a chunk.
  bool full() const;
  // When the acknowledgements last moved on (or nothing was in flight); none before a reading.
  std::optional<Clock::time_point> progressed() const { return progressed_; }
  // How soon to read again while full: acknowledgements wake nothing.
  base::Duration recheck() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t acked = 0;
  };
  struct Rate {
    Clock::time_point at;
    double bytes_per_s = 0;
  };
  void Guard(Clock::time_point now, base::Duration srtt);

  std::optional<Clock::time_point> last_;
  std::size_t unacked_ = 0;
  std::uint64_t acked_ = 0;
  // The readings of the last kRateSpan and the one just before it.
  std::deque<Sample> samples_;
  // The rates measured in the last kRateMemory, falling, so the best is first.
  std::deque<Rate> rates_;
  std::optional<base::Duration> min_rtt_;
  std::optional<Clock::time_point> progressed_;
  // Since when the round trip has looked like another flow's queue.
  std::optional<Clock::time_point> foreign_since_;
  std::optional<Clock::time_point> lifted_until_;
};

}  // namespace bridge
