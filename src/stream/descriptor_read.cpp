#include "stream/descriptor_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stream {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::size_t>> ReadDescriptor(asio::readable_pipe& pipe,
                                                          const base::Context& ctx,
                                                          std::span<std::uint8_t> buf) {
  if (ctx.Done()) co_return ctx.Err();
  // Without this a silent stream (a quiet stdin, a stuck ffmpeg) would hold up every stop.
  base::Context::Hook hook = ctx.OnDone([&pipe] {
    boost::system::error_code ignored;
    pipe.cancel(ignored);
  });
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted && ctx.Done()) co_return ctx.Err();
  // A Windows pipe whose writer has gone reports a broken pipe where POSIX reports the end.
  if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return base::ErrEOF();
  if (ec) co_return base::FromCode(ec);
  co_return n;
}

}  // namespace stream
