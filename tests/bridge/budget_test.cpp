#include "bridge/budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using bridge::Budget;

const Budget::Clock::time_point kStart{};

TEST(Budget, TheLimitIsOneRoundTripOfTheRateAndHeadroomAndAtLeastAChunk) {
  struct Row {
    double rate;
    base::Duration min_rtt;
    std::size_t want;
  };
  const std::vector<Row> rows = {
      {0, 0ms, Budget::kChunk},      // nothing measured yet
      {1000, 50ms, Budget::kChunk},  // a link slower than one chunk per round trip
      {16000, 100ms, 5600},          // 16 kB/s behind a modem
      {32000, 0ms, 8000},            // no round trip known: the headroom alone
      {48000, 20ms, 12960},          // above the audio's rate
      {1'000'000, 2ms, 252000},      // a fast link: no bound worth the name
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} B/s, {}", r.rate, base::FormatDuration(r.min_rtt)));
    EXPECT_EQ(Budget::LimitFor(r.rate, r.min_rtt), r.want);
  }
}

TEST(Budget, AChunkGoesWhenTheSocketTakesItAndLessThanTheLimitIsInFlight) {
  using Go = Budget::Go;
  struct Row {
    bool writable;
    std::size_t unacked;
    std::size_t limit;
    Go want;
  };
  const std::vector<Row> rows = {
      {true, 0, 3208, Go::kWrite},        {true, 3207, 3208, Go::kWrite},
      {true, 3208, 3208, Go::kWaitAcks},  {false, 100, 8000, Go::kWaitWritable},
      {false, 9000, 8000, Go::kWaitAcks}, {true, 20000, 8000, Go::kWaitAcks},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("writable {} unacked {} limit {}", r.writable, r.unacked, r.limit));
    EXPECT_EQ(Budget::Decide(r.writable, r.unacked, r.limit), r.want);
  }
}

// Steps of a connection's readings, with what the budget makes of them after each.
struct Reading {
  std::chrono::milliseconds at;
  std::uint64_t written;
  std::size_t unacked;
  std::chrono::milliseconds srtt;
  double want_rate;
  std::optional<std::size_t> want_limit;  // none: lifted
};

void Feed(Budget& b, const std::vector<Reading>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("at {}", base::FormatDuration(s.at)));
    b.Observe(kStart + s.at, s.written, s.unacked, s.srtt);
    EXPECT_NEAR(b.rate(), s.want_rate, 1.0);
    EXPECT_EQ(b.limit(), s.want_limit);
  }
}

// The rate is what was acknowledged over a whole second, the best of the last three seconds; the
// first second gives none. The round trip counted is the shortest seen.
TEST(Budget, TheRateIsTheBestSecondOfTheLastThree) {
  Budget b;
  Feed(b, {
              {0ms, 0, 0, 100ms, 0, Budget::kChunk},
              {500ms, 16000, 8000, 120ms, 0, Budget::kChunk},
              // 16 000 bytes acknowledged in the first second.
              {1000ms, 24000, 8000, 100ms, 16000, 5600},
              // A better second: 32 000 acknowledged since the reading at 1 s.
              {2000ms, 56000, 8000, 150ms, 32000, 11200},
              // A slower link after it: the best second is remembered for three seconds.
              {3000ms, 64000, 8000, 80ms, 32000, 10560},
              {4000ms, 72000, 8000, 300ms, 32000, 10560},
              {5100ms, 80800, 8000, 300ms, 8000, Budget::kChunk},
          });
}

// While our own bytes stay within the limit, a round trip much longer than they can make is
// another flow's queue: after two seconds of it the limit is lifted for a minute, then tried again.
// A long round trip while we are over the limit is our own queue and changes nothing.
TEST(Budget, AnotherFlowsQueueLiftsTheLimitForAWhile) {
  Budget b;
  // 10 000 bytes a second acknowledged, round trips of 100 ms at best: a limit of 3 500 bytes,
  // whose own queue makes about 350 ms of round trip, and anything over 600 ms is foreign.
  std::vector<Reading> steps;
  std::uint64_t written = 0;
  const auto at = [&](std::chrono::milliseconds t, std::size_t unacked,
                      std::chrono::milliseconds srtt, double rate,
                      std::optional<std::size_t> limit) {
    written = 10 * static_cast<std::uint64_t>(t.count()) + unacked;
    steps.push_back({t, written, unacked, srtt, rate, limit});
  };
  at(0ms, 0, 100ms, 0, Budget::kChunk);
  at(1000ms, 3000, 400ms, 10000, 3500);
  // Our own queue: over the limit, however long the round trip.
  at(2000ms, 9000, 1500ms, 10000, 3500);
  at(5000ms, 9000, 1500ms, 10000, 3500);
  // Within the limit with a round trip of 900 ms, but not yet for two seconds.
  at(5500ms, 3000, 900ms, 10000, 3500);
  at(6000ms, 3000, 600ms, 10000, 3500);  // the queue went: the count starts again
  at(6500ms, 3000, 900ms, 10000, 3500);
  at(8400ms, 3000, 900ms, 10000, 3500);
  at(8500ms, 3000, 900ms, 10000, std::nullopt);
  // Lifted whatever comes, until a minute later.
  at(30000ms, 40000, 100ms, 10000, std::nullopt);
  at(68499ms, 3000, 100ms, 10000, std::nullopt);
  at(68500ms, 3000, 100ms, 10000, 3500);
  Feed(b, steps);

  // A queue there before the connection: its shortest round trip is no path's own. Too short to
  // say so alone, it still counts as the path's own for no more than 250 ms.
  Budget standing;
  steps.clear();
  written = 0;
  at(0ms, 0, 700ms, 0, Budget::kChunk);
  at(1000ms, 3000, 800ms, 10000, 9500);
  at(2900ms, 3000, 800ms, 10000, 9500);
  at(3000ms, 3000, 800ms, 10000, std::nullopt);
  Feed(standing, steps);
  // Longer still, it says so at once.
  Budget deep;
  steps.clear();
  written = 0;
  at(0ms, 0, 1400ms, 0, std::nullopt);
  Feed(deep, steps);
}

// The acknowledgements' progress: when they last moved on, or nothing was in flight.
TEST(Budget, ProgressIsWhenTheAcknowledgementsLastMovedOn) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t written;
    std::size_t unacked;
    std::chrono::milliseconds want;
  };
  const std::vector<Step> steps = {
      {0ms, 3208, 3208, 0ms},     // the first reading
      {1000ms, 6416, 6416, 0ms},  // more written, nothing acknowledged
      {2000ms, 6416, 3208, 2000ms}, {3000ms, 6416, 3208, 2000ms},
      {3500ms, 6416, 0, 3500ms},    {9000ms, 6416, 0, 9000ms},  // nothing in flight is no stall
  };
  Budget b;
  EXPECT_EQ(b.progressed(), std::nullopt);
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("at {}", base::FormatDuration(s.at)));
    b.Observe(kStart + s.at, s.written, s.unacked, 50ms);
    EXPECT_EQ(b.progressed(), kStart + s.want);
  }
}

}  // namespace
