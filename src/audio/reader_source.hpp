#pragma once

#include <memory>

#include "audio/source.hpp"
#include "stream/byte_stream.hpp"

namespace audio {

// Chunks of 3200 bytes read from a byte stream; a partial last chunk is dropped.
class ReaderSource final : public Source {
 public:
  explicit ReaderSource(std::unique_ptr<stream::ByteStream> r);
  boost::asio::awaitable<base::Result<Chunk>> Next(const base::Context& ctx) override;
  base::Error Close() override;

 private:
  std::unique_ptr<stream::ByteStream> r_;
};

}  // namespace audio
