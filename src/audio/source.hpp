#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace audio {

// Raw PCM, signed 16-bit little-endian, mono, 16 kHz. The receiver owns each chunk.
using Chunk = std::vector<std::uint8_t>;

// 100 ms of audio.
inline constexpr std::size_t kChunkBytes = 3200;

// Where audio chunks come from.
class Source {
 public:
  virtual ~Source() = default;
  // The next chunk, or an error; the end of the stream is base::ErrEOF() itself, never wrapped.
  virtual boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  // Whether the audio is captured as it happens, so that a pause loses some of it; a file played
  // back is not.
  virtual bool live() const { return true; }
};

}  // namespace audio
