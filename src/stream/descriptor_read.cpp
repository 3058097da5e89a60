#include "stream/descriptor_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stream {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::size_t>> ReadDescriptor(asio::posix::stream_descriptor& sd,
                                                          const base::Context& ctx,
                                                          std::span<std::uint8_t> buf) {
  if (ctx.Done()) co_return ctx.Err();
  // Without this a silent stream (a quiet stdin, a stuck ffmpeg) would hold up every stop.
  base::Context::Hook hook = ctx.OnDone([&sd] {
    boost::system::error_code ignored;
    sd.cancel(ignored);
  });
  auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf.data(), buf.size()),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted && ctx.Done()) co_return ctx.Err();
  if (ec == asio::error::eof) co_return base::ErrEOF();
  if (ec) co_return base::FromCode(ec);
  co_return n;
}

}  // namespace stream
