#pragma once

// Raw PCM (s16le mono) made for tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// `samples` samples of `pattern`, repeated.
inline std::vector<std::uint8_t> Pcm(const std::vector<int>& pattern, std::size_t samples = 1600) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(pattern[i % pattern.size()]));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

// 100 ms of a square wave whose peak and RMS are both `dbfs`.
inline std::vector<std::uint8_t> Square(double dbfs) {
  const int a = static_cast<int>(std::lround(32768 * std::pow(10, dbfs / 20)));
  return Pcm({a, -a});
}

inline std::string Text(const std::vector<std::uint8_t>& pcm) {
  return std::string(pcm.begin(), pcm.end());
}

}  // namespace support
