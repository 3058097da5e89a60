/*
 * Checks the audio health monitor: its states, the lines it logs, its gap and clip counts and its
 * periodic report. A test describes a scenario as a list of Steps, and Driver plays them against a
 * Health on a simulated clock, feeding chunks and calling Tick at the times Health asks for.
 * Driver gathers the returned lines, which are compared word for word with the expected ones,
 * along with the final state or figures. Nothing sleeps, so scenarios of many minutes run at once.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/health.hpp"
#include "audio/source.hpp"
#include "support/pcm.hpp"

namespace audio {
namespace {

using namespace std::chrono_literals;
using Clock = Health::Clock;

using support::Square;

using support::Pcm;

const Chunk kSpeech = Square(-20);
const Chunk kZeros = Pcm({0});
// A peak of 1 in 32768 is about -90.3 dBFS, just under the -90 limit, although not every sample is
// zero.
const Chunk kDither = Pcm({1, 0, -1, 0});
// Speech at -20 dBFS with three samples stuck at full scale.
const Chunk kClipped = [] {
  Chunk c = Square(-20);
  // The bytes 0xff 0x7f are the little-endian sample 32767, the largest 16-bit value; i takes 0, 2
  // and 4, one step for each sample.
  for (std::size_t i = 0; i < 6; i += 2) c[i] = 0xff, c[i + 1] = 0x7f;
  return c;
}();

// One step of a scenario: `n` chunks 100 ms apart (taken by the queue or not), or, with no
// chunk, a wait of `wait` during which only the clock moves.
struct Step {
  // Decides the kind of step: with a chunk, n, every and taken apply; without one, wait does.
  std::optional<Chunk> chunk;
  int n = 1;
  Clock::duration every = 100ms;
  Clock::duration wait{0};
  bool taken = true;
  bool end = false;  // the source ends
};
Step Feed(const Chunk& c, int n, bool taken = true) {
  return Step{.chunk = c, .n = n, .taken = taken};
}
Step Wait(Clock::duration d) {
  return Step{.wait = d};
}
Step End() {
  // Has no chunk and a zero wait, so the clock stands still and Health is just told that the
  // source ended.
  return Step{.end = true};
}

// Steps a Health from time zero, calling Tick whenever it asks, and keeps what it logs.
struct Driver {
  explicit Driver(bool live) : h(live, start) {}

  // The clock and Health carry on from one call to the next, so a second Run continues the same
  // scenario.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.end) h.Ended();
      for (int i = 0; s.chunk && i < s.n; ++i) {
        // Ticks due up to this moment go first, so Health sees events in time order, for instance
        // a stall before the chunk that ends it.
        TicksUntil(now);
        Take(h.Chunk(*s.chunk, now));
        // Health learns for each chunk whether the queue took it, right after the chunk itself;
        // runs of refusals become gaps.
        h.Queued(s.taken);
        now += s.every;
      }
      if (!s.chunk) {
        // The ticks run while now still holds the start of the wait, so each one gets its own due
        // time and not the end of the wait.
        TicksUntil(now + s.wait);
        now += s.wait;
      }
    }
    TicksUntil(now);
  }
  void TicksUntil(Clock::time_point t) {
    // The guard ends the loop after 1000 ticks, so a next_tick that does not move forward fails
    // the test instead of hanging it.
    for (int guard = 0; h.next_tick() <= t && guard < 1000; ++guard) {
      // The later of the two times, so an overdue tick does not set the clock back.
      Take(h.Tick(std::max(now, h.next_tick())));
    }
  }
  void Take(const Health::Lines& got) { lines.insert(lines.end(), got.begin(), got.end()); }

  // Must stay declared before now and h, because members are initialized in this order and both
  // start from it.
  Clock::time_point start{};
  Clock::time_point now = start;
  Health h;
  std::vector<std::string> lines;
};

const std::string kNoSignalZeros =
    "audio: no signal for 2s (every sample is zero): check the microphone permission (README), the "
    "mute switch and the input device";
const std::string kClipLine =
    "audio: clipping (3 chunks clipped within 10s): turn the input gain down until the loudest "
    "speech peaks below -6 dBFS";
const std::string kStallLine =
    "audio: stalled (nothing from the source for 2s): check that the input device is still "
    "plugged in and that ffmpeg or the app is still sending";

// Limits are tested from both sides: 19 zero chunks are 1.9 s and still fine, 20 are 2 s and no
// signal; four chunks of speech do not end that state, five do. Leaving silence takes a higher
// level than entering it, so -48 dBFS keeps a silence that began under -50.
TEST(Health, MovesBetweenStatesWithOneLineEach) {
  struct Row {
    std::string name;
    bool live = true;
    std::vector<Step> steps;
    HealthState want;
    std::vector<std::string> lines;
  };
  // In the stall rows ten chunks arrive at 0 to 0.9 s, so waiting from 1.0 to 2.8 s makes 1.9 s of
  // quiet and the extra 100 ms makes 2 s. Clips at 0, 4.1 and 8.2 s fall within 10 s; at 0, 1.1
  // and 11.2 s they do not. A stall over a dead input returns to no signal with the first zero
  // chunk, while after speech the zeros must last 2 s again.
  const std::vector<Row> rows = {
      {"speech stays ok", true, {Feed(kSpeech, 600)}, HealthState::kOk, {}},
      {"zeros for less than 2 s are ok", true, {Feed(kZeros, 19)}, HealthState::kOk, {}},
      {"zeros for 2 s are no signal",
       true,
       {Feed(kZeros, 20)},
       HealthState::kNoSignal,
       {kNoSignalZeros}},
      {"dither alone is no signal either",
       true,
       {Feed(kDither, 20)},
       HealthState::kNoSignal,
       {"audio: no signal for 2s (the peak stays under -90 dBFS): check the microphone permission "
        "(README), the mute switch and the input device"}},
      {"a click in a dead input changes nothing",
       true,
       {Feed(kZeros, 20), Feed(kSpeech, 4), Feed(kZeros, 20)},
       HealthState::kNoSignal,
       {kNoSignalZeros}},
      {"half a second of signal brings it back",
       true,
       {Feed(kZeros, 20), Feed(kSpeech, 5)},
       HealthState::kOk,
       {kNoSignalZeros, "audio: signal back, level -20 dBFS"}},
      {"a quiet room for 30 s is silent",
       true,
       {Feed(Square(-60), 299), Feed(Square(-60), 1)},
       HealthState::kSilent,
       {"audio: silent for 30s (level -60 dBFS, under -50): check that the right input is chosen, "
        "the microphone is on and its channel is up"}},
      {"pauses shorter than 30 s are no silence",
       true,
       {Feed(Square(-70), 250), Feed(kSpeech, 10), Feed(Square(-70), 250)},
       HealthState::kOk,
       {}},
      {"silence holds until the level rises above -45 dBFS",
       true,
       {Feed(Square(-60), 300), Feed(Square(-48), 100), Feed(Square(-40), 10)},
       HealthState::kOk,
       {"audio: silent for 30s (level -60 dBFS, under -50): check that the right input is chosen, "
        "the microphone is on and its channel is up",
        "audio: signal back, level -40 dBFS"}},
      {"zeros that last are no signal, and silent below it",
       true,
       {Feed(kZeros, 300), Feed(Square(-55), 5)},
       HealthState::kSilent,
       {kNoSignalZeros,
        "audio: silent for 30s (level -63 dBFS, under -50): check that the right input is chosen, "
        "the microphone is on and its channel is up"}},
      {"three clipped chunks within 10 s are clipping",
       true,
       {Feed(kClipped, 1), Feed(kSpeech, 40), Feed(kClipped, 1), Feed(kSpeech, 40),
        Feed(kClipped, 1)},
       HealthState::kClipping,
       {kClipLine}},
      {"clips further apart are not",
       true,
       {Feed(kClipped, 1), Feed(kSpeech, 10), Feed(kClipped, 1), Feed(kSpeech, 100),
        Feed(kClipped, 1)},
       HealthState::kOk,
       {}},
      {"clipping is over after 10 s without a clip",
       true,
       {Feed(kClipped, 3), Feed(kSpeech, 99), Feed(kSpeech, 1)},
       HealthState::kOk,
       {kClipLine, "audio: clipping over, level -20 dBFS (peak -20)"}},
      {"clipping goes on while clips keep coming",
       true,
       {Feed(kClipped, 3), Feed(kSpeech, 99), Feed(kClipped, 1), Feed(kSpeech, 99)},
       HealthState::kClipping,
       {kClipLine}},
      {"a live source quiet for 1.9 s has not stalled",
       true,
       {Feed(kSpeech, 10), Wait(1800ms)},
       HealthState::kOk,
       {}},
      {"and after 2 s it has",
       true,
       {Feed(kSpeech, 10), Wait(1800ms), Wait(100ms)},
       HealthState::kStalled,
       {kStallLine}},
      {"a stall ends with the next chunk",
       true,
       {Feed(kSpeech, 10), Wait(5s), Feed(kSpeech, 1)},
       HealthState::kOk,
       {kStallLine, "audio: audio back, level -20 dBFS"}},
      {"a source that never delivered has not stalled", true, {Wait(1min)}, HealthState::kOk, {}},
      {"a source that ended has not stalled",
       true,
       {Feed(kSpeech, 10), End(), Wait(1min)},
       HealthState::kOk,
       {}},
      {"a file does not stall", false, {Feed(kSpeech, 10), Wait(1min)}, HealthState::kOk, {}},
      {"a stall wins over the level",
       true,
       {Feed(kZeros, 20), Wait(3s), Feed(kZeros, 1)},
       HealthState::kNoSignal,
       {kNoSignalZeros, kStallLine, kNoSignalZeros}},
      {"audio back after a stall is judged afresh",
       true,
       {Feed(kSpeech, 10), Wait(3s), Feed(kZeros, 19), Feed(kZeros, 1)},
       HealthState::kNoSignal,
       {kStallLine, "audio: audio back, level -100 dBFS", kNoSignalZeros}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Driver d(r.live);
    d.Run(r.steps);
    // Comparing names lets a failure print the states as words.
    EXPECT_EQ(StateName(d.h.state()), StateName(r.want));
    EXPECT_EQ(d.lines, r.lines);
  }
}

TEST(Health, ReportsEveryFiveMinutes) {
  Driver d(true);
  // 5 minutes: speech with one clipped chunk, 1003 chunks the queue refused in a row, and a pause
  // of half a second.
  d.Run({Feed(kSpeech, 1000), Feed(kClipped, 1), Feed(kSpeech, 1000, false),
         Feed(kSpeech, 3, false), Feed(kSpeech, 1), Wait(500ms), Feed(kSpeech, 990)});
  // The 2005 chunks up to the pause take 200.5 s, the pause 0.5 s and the last 990 chunks 99 s,
  // exactly 5 minutes. The 1000 and 3 refused chunks follow each other without a break, so they
  // are one gap; the pause is the second.
  const std::string report =
      "audio: last 5m: level -20 dBFS (peak 0), 1 clipped chunks, 1003 dropped, 2 gaps";
  EXPECT_EQ(d.lines, std::vector<std::string>{report});
  // Then nothing comes: the source stalls, and the next report says so.
  d.Run({Wait(5min)});
  // The counts start again after each report. The stall is still going on and shows up as missing
  // audio, not as a gap.
  EXPECT_EQ(d.lines, (std::vector<std::string>{
                         report, kStallLine,
                         "audio: last 5m: no audio from the source, 0 dropped, 0 gaps"}));
  // With nothing ever heard, nothing is reported.
  Driver never(true);
  never.Run({Wait(20min)});
  EXPECT_EQ(never.lines, std::vector<std::string>{});
}

// A run of refused chunks is one gap, 100 ms long for each chunk, and even two chunks count, while
// a pause of 200 ms does not. Around the 600 ms pause the chunks arrive 700 ms apart, but 100 ms
// of that is the audio of the last chunk.
TEST(Health, CountsGapsInWhatTheServerGets) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::int64_t gaps;
    Clock::duration longest;
  };
  // 1 s of audio in one burst every second, as an app may send it.
  std::vector<Step> bursts;
  // Ten chunks arrive at the same instant and cover the second until the next burst. Arrivals are
  // a second apart, yet the audio does not run out, so no gap may be counted.
  for (int i = 0; i < 20; ++i) {
    bursts.push_back(Step{.chunk = kSpeech, .n = 10, .every = 0ms});
    bursts.push_back(Wait(1s));
  }
  const std::vector<Row> rows = {
      {"steady audio", {Feed(kSpeech, 100)}, 0, 0ms},
      {"chunks the queue dropped",
       {Feed(kSpeech, 10), Feed(kSpeech, 5, false), Feed(kSpeech, 10), Feed(kSpeech, 2, false),
        Feed(kSpeech, 1)},
       2,
       500ms},
      {"drops still going on count", {Feed(kSpeech, 10), Feed(kSpeech, 7, false)}, 1, 700ms},
      {"a pause of a live source", {Feed(kSpeech, 10), Wait(600ms), Feed(kSpeech, 10)}, 1, 600ms},
      {"a pause of 200 ms is jitter", {Feed(kSpeech, 10), Wait(200ms), Feed(kSpeech, 10)}, 0, 0ms},
      {"bursts that keep pace", bursts, 0, 0ms},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Driver d(true);
    d.Run(r.steps);
    EXPECT_EQ(d.h.gaps(), r.gaps);
    EXPECT_EQ(d.h.longest_gap(), r.longest);
  }
}

TEST(Health, KeepsTheFiguresTheStatusShows) {
  Driver d(true);
  d.Run({Feed(kSpeech, 10), Feed(kClipped, 2), Feed(kZeros, 25)});
  // A reference, so the checks after the second Run see the updated Health.
  const Health& h = d.h;
  EXPECT_EQ(h.chunks(), 37);
  EXPECT_TRUE(h.heard());
  // Two clipped chunks are counted but stay below the three that make the state clipping.
  EXPECT_EQ(h.clipped_last_minute(), 2);
  EXPECT_TRUE(h.last().all_zero);
  EXPECT_EQ(h.state(), HealthState::kNoSignal);
  // No signal from the 20th zero chunk on: the 31st chunk, at 3.1 s.
  EXPECT_EQ(h.since(), d.start + 3100ms);
  // 37 chunks put the clock at 3.7 s: 3.1 s in the first state and 0.6 s without signal.
  EXPECT_EQ(h.time_in(HealthState::kOk, d.now), 3100ms);
  EXPECT_EQ(h.time_in(HealthState::kNoSignal, d.now), 600ms);
  EXPECT_EQ(h.time_in(HealthState::kSilent, d.now), 0ms);
  // A minute of audio later the clips are forgotten.
  d.Run({Feed(kSpeech, 600)});
  EXPECT_EQ(h.clipped_last_minute(), 0);
  EXPECT_NEAR(h.rolling_rms_dbfs(), -20, 0.01);
}

}  // namespace
}  // namespace audio
