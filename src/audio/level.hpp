#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace audio {

// Levels are in dBFS against a full-scale square wave, so a full-scale sine reads -3 dBFS. They
// are not loudness (no K-weighting). Digital silence has no logarithm: it reads as this floor,
// below the -90.3 dBFS of a single least significant bit.
inline constexpr double kFloorDbfs = -100;

// One chunk, measured.
struct Level {
  double peak_dbfs = kFloorDbfs;
  double rms_dbfs = kFloorDbfs;
  // The mean of the squared samples, full scale being 1: what longer averages are made of.
  double mean_square = 0;
  // Samples at full scale (32767, or -32767 and below).
  int full_scale = 0;
  // The longest run of full-scale samples, a run that began in the chunk before included.
  int longest_full_scale = 0;
  bool all_zero = true;

  // Three consecutive full-scale samples are a clip.
  bool clipped() const { return longest_full_scale >= 3; }
};

// `mean_square` (full scale 1) in dBFS, at least kFloorDbfs.
double MeanSquareDbfs(double mean_square);

// Measures chunks of s16le PCM one after another: a run of full-scale samples goes on across the
// border of two chunks, and the RMS over the last 3 s (30 chunks) rolls along.
class Meter {
 public:
  static constexpr std::size_t kWindow = 30;

  Level Measure(std::span<const std::uint8_t> pcm);
  // The RMS of the last 30 chunks measured (of all of them while there are fewer).
  double rolling_rms_dbfs() const;

 private:
  int run_ = 0;  // full-scale samples at the end of the last chunk
  std::array<double, kWindow> window_{};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
};

}  // namespace audio
