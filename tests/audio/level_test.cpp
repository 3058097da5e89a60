/*
 * Checks sound level figures against signals whose values can be worked out by hand: peak and RMS
 * in dBFS, full-scale sample counts and an RMS rolled over recent chunks. The tests build chunks
 * of 16-bit samples, overwrite a few where needed and feed them to a Meter. Order matters, because
 * a meter carries its run of full-scale samples and its rolling window from one chunk to the next.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/level.hpp"
#include "audio/source.hpp"
#include "support/pcm.hpp"

namespace audio {
namespace {

using support::Pcm;

using support::Square;

// `c` with its samples from `at` on set to `values`.
Chunk With(Chunk c, std::size_t at, std::vector<int> values) {
  // The chunk is a copy, so the caller's stays as it was. Samples are stored low byte first:
  // -32768 is 0x8000 and is written as 00 80. The values must fit between `at` and the end of the
  // chunk.
  for (int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    c[2 * at] = static_cast<std::uint8_t>(u & 0xff);
    c[2 * at + 1] = static_cast<std::uint8_t>(u >> 8);
    ++at;
  }
  return c;
}

TEST(Meter, MeasuresEachChunk) {
  const Chunk quiet = Square(-40);
  struct Row {
    std::string name;
    std::vector<Chunk> before;  // measured first, by the same meter
    Chunk chunk;
    double peak, rms;
    int full_scale, longest;
    bool all_zero;
  };
  // Square(-40) has a mean square of 0.0001. One half-scale sample among 1600 adds 0.25 / 1600 =
  // 0.000156, and 10 * log10(0.000256) gives the -35.91 of the lone spike.
  const std::vector<Row> rows = {
      {"digital silence", {}, Pcm({0}), kFloorDbfs, kFloorDbfs, 0, 0, true},
      {"one least significant bit", {}, Pcm({1, -1}), -90.31, -90.31, 0, 0, false},
      {"half scale", {}, Square(-6.0206), -6.02, -6.02, 0, 0, false},
      {"a lone spike", {}, With(quiet, 800, {16384}), -6.02, -35.91, 0, 0, false},
      {"full scale both ways", {}, Pcm({32767, -32768}), 0, 0, 1600, 1600, false},
      {"-32767 is full scale too", {}, Pcm({-32767, 0}), 0, -3.01, 800, 1, false},
      {"two in a row are no clip", {}, With(quiet, 10, {32767, 32767}), 0, -28.70, 2, 2, false},
      {"three in a row are", {}, With(quiet, 10, {32767, 32767, -32768}), 0, -27.04, 3, 3, false},
      {"a run goes on across chunks",
       {With(quiet, 1598, {32767, 32767})},
       With(quiet, 0, {32767}),
       0,
       -31.40,
       1,
       3,
       false},
      {"a run broken at the border does not",
       {With(quiet, 1598, {32767, 32767})},
       With(quiet, 1, {32767}),
       0,
       -31.40,
       1,
       1,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new meter for each row, so that a run left open by one row cannot lengthen the next one's.
    Meter m;
    for (const Chunk& b : r.before) (void)m.Measure(b);
    const Level l = m.Measure(r.chunk);
    EXPECT_NEAR(l.peak_dbfs, r.peak, 0.01);
    EXPECT_NEAR(l.rms_dbfs, r.rms, 0.01);
    EXPECT_EQ(l.full_scale, r.full_scale);
    EXPECT_EQ(l.longest_full_scale, r.longest);
    EXPECT_EQ(l.clipped(), r.longest >= 3);
    EXPECT_EQ(l.all_zero, r.all_zero);
  }
}

TEST(Meter, TakesOddAndEmptyChunks) {
  Meter m;
  Chunk odd = Square(-20);
  odd.push_back(0x7f);  // half a sample, left out
  EXPECT_NEAR(m.Measure(odd).rms_dbfs, -20, 0.01);
  const Level empty = m.Measure({});
  EXPECT_TRUE(empty.all_zero);
  EXPECT_EQ(empty.rms_dbfs, kFloorDbfs);
}

TEST(Meter, RollsTheRmsOverThreeSeconds) {
  Meter m;
  EXPECT_EQ(m.rolling_rms_dbfs(), kFloorDbfs);
  const Chunk speech = Square(-20);
  const Chunk zeros = Pcm({0});
  struct Row {
    const Chunk* chunk;
    int n;
    double want;
  };
  const std::vector<Row> rows = {
      {&speech, 5, -20},       // fewer than 30 chunks: the mean of those there are
      {&speech, 10, -20},      //
      {&zeros, 15, -23.01},    // half of the window is silent: 3 dB down
      {&zeros, 14, -34.77},    // one chunk of speech in thirty
      {&zeros, 1, kFloorDbfs}  // the speech has left the window
  };
  // The rows share one meter, so their chunks add up. After the fourth row the last 30 chunks hold
  // one of speech, and 10 * log10(1 / 30) = -14.77 puts the mean at -34.77.
  for (const Row& r : rows) {
    for (int i = 0; i < r.n; ++i) (void)m.Measure(*r.chunk);
    EXPECT_NEAR(m.rolling_rms_dbfs(), r.want, 0.01) << r.want;
  }
}

}  // namespace
}  // namespace audio
