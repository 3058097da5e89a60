#include "audio/reader_source.hpp"

namespace audio {

namespace asio = boost::asio;

ReaderSource::ReaderSource(std::unique_ptr<stream::ByteStream> r) : r_(std::move(r)) {}

asio::awaitable<base::Result<Chunk>> ReaderSource::Next(const base::Context& ctx) {
  if (ctx.Done()) co_return ctx.Err();
  Chunk chunk(kChunkBytes);
  std::size_t got = 0;
  while (got < chunk.size()) {
    auto n = co_await r_->ReadSome(ctx, std::span(chunk).subspan(got));
    // A partial last chunk is dropped: the end of the stream is the end, whatever came before.
    if (!n) co_return n.error();
    got += *n;
  }
  co_return chunk;
}

base::Error ReaderSource::Close() {
  return r_->Close();
}

}  // namespace audio
