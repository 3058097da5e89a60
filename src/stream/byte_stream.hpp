#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stream {

// A readable, closable byte stream: a pipe, standard input, an HTTP response body.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads some bytes into `buf`; ErrEOF() at the end; ctx.Err() as soon as `ctx` ends while
  // waiting, so a silent stream never holds up a stop.
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadSome(
      const base::Context& ctx, std::span<std::uint8_t> buf) = 0;
  // Ends the stream; a read in progress fails.
  virtual base::Error Close() = 0;
};

}  // namespace stream
