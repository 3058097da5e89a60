#pragma once

#include <cstddef>
#include <string>

namespace support {

// `n` bytes of "abc…z" repeated: a body whose every offset is recognisable.
inline std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace support
