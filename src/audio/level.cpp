#include "audio/level.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace audio {

namespace {

constexpr double kFullScale = 32768.0;
// 32767 on the way up; -32768 and -32767 on the way down, since converters that clip
// symmetrically stop at -32767.
constexpr int kFullScaleMagnitude = 32767;

// Sample `i` of s16le `p`.
std::int16_t sampleAt(const std::uint8_t* p, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                   static_cast<std::uint16_t>(p[2 * i + 1] << 8));
}

}  // namespace

double MeanSquareDbfs(double mean_square) {
  if (!(mean_square > 0)) return kFloorDbfs;
  return std::max(kFloorDbfs, 10.0 * std::log10(mean_square));
}

Level Meter::Measure(std::span<const std::uint8_t> pcm) {
  const std::size_t n = pcm.size() / 2;
  const std::uint8_t* p = pcm.data();
  // Blocks of samples taken into a buffer, then short loops of fixed length that the compiler
  // vectorises at -O2. Squares are summed exactly: two of them fit 32 unsigned bits (2 x 2^30),
  // and the pairs' sum a 64-bit one.
  constexpr std::size_t kBlock = 64;
  std::int16_t block[kBlock];
  std::uint32_t pairs[kBlock / 2];
  std::int16_t hi = 0, lo = 0;
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t take = std::min(kBlock, n - at);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(block, p + 2 * at, 2 * take);
    } else {
      for (std::size_t i = 0; i < take; ++i) block[i] = sampleAt(p, at + i);
    }
    // A short last block is padded with silence, which changes neither the peak nor the sum.
    std::fill(block + take, block + kBlock, std::int16_t{0});
    for (std::size_t i = 0; i < kBlock; ++i) {
      hi = std::max(hi, block[i]);
      lo = std::min(lo, block[i]);
    }
    for (std::size_t i = 0; i < kBlock / 2; ++i) {
      const int a = block[2 * i], b = block[2 * i + 1];
      pairs[i] = static_cast<std::uint32_t>(a * a) + static_cast<std::uint32_t>(b * b);
    }
    std::uint64_t block_sum = 0;
    for (std::uint32_t pair : pairs) block_sum += pair;
    sum += block_sum;
  }
  const int peak = std::max<int>(hi, -static_cast<int>(lo));

  Level l;
  l.all_zero = peak == 0;
  if (peak > 0) l.peak_dbfs = std::max(kFloorDbfs, 20.0 * std::log10(peak / kFullScale));
  if (n > 0) {
    l.mean_square = static_cast<double>(sum) / static_cast<double>(n) / (kFullScale * kFullScale);
  }
  l.rms_dbfs = MeanSquareDbfs(l.mean_square);

  // Full scale is rare: only then are the samples counted and their runs followed.
  if (peak < kFullScaleMagnitude) {
    run_ = 0;
  } else {
    int run = run_;
    for (std::size_t i = 0; i < n; ++i) {
      const int v = sampleAt(p, i);
      const bool full = v >= kFullScaleMagnitude || v <= -kFullScaleMagnitude;
      l.full_scale += full ? 1 : 0;
      run = full ? run + 1 : 0;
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
