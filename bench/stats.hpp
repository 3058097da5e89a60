#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The value below which a share `p` (0..1) of `v` lies.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}
