#include "audio/level.hpp"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

constexpr double kFullScale = 32768.0;
// 32767 on the way up; -32768 and -32767 on the way down, since converters that clip
// symmetrically stop at -32767.
constexpr int kFullScaleMagnitude = 32767;

}  // namespace

double MeanSquareDbfs(double mean_square) {
  if (!(mean_square > 0)) return kFloorDbfs;
  return std::max(kFloorDbfs, 10.0 * std::log10(mean_square));
}

Level Meter::Measure(std::span<const std::uint8_t> pcm) {
  const std::size_t n = pcm.size() / 2;
  const std::uint8_t* p = pcm.data();
  // One branch-free pass that the compiler can vectorise; runs are looked for only in the rare
  // chunk that reaches full scale.
  int peak = 0;
  int full = 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                            static_cast<std::uint16_t>(p[2 * i + 1] << 8));
    const int a = s < 0 ? -s : s;
    peak = std::max(peak, a);
    full += a >= kFullScaleMagnitude ? 1 : 0;
    sum += s * s;
  }

  Level l;
  l.full_scale = full;
  l.all_zero = peak == 0;
  if (peak > 0) l.peak_dbfs = std::max(kFloorDbfs, 20.0 * std::log10(peak / kFullScale));
  if (n > 0)
    l.mean_square = static_cast<double>(sum) / static_cast<double>(n) / (kFullScale * kFullScale);
  l.rms_dbfs = MeanSquareDbfs(l.mean_square);

  if (full == 0) {
    run_ = 0;
  } else {
    int run = run_;
    for (std::size_t i = 0; i < n; ++i) {
      const int s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                              static_cast<std::uint16_t>(p[2 * i + 1] << 8));
      run = (s >= kFullScaleMagnitude || s <= -kFullScaleMagnitude) ? run + 1 : 0;
      l.longest_full_scale = std::max(l.longest_full_scale, run);
    }
    run_ = run;
  }

  window_[next_] = l.mean_square;
  next_ = (next_ + 1) % kWindow;
  filled_ = std::min(filled_ + 1, kWindow);
  return l;
}

double Meter::rolling_rms_dbfs() const {
  if (filled_ == 0) return kFloorDbfs;
  double sum = 0;
  for (std::size_t i = 0; i < filled_; ++i) sum += window_[i];
  return MeanSquareDbfs(sum / static_cast<double>(filled_));
}

}  // namespace audio
