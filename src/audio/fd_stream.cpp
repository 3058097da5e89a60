#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/descriptor_read.hpp"
#include "audio/source.hpp"

namespace audio {

namespace detail {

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

}  // namespace detail

namespace {

class FdStream final : public ByteStream {
 public:
  FdStream(const asio::any_io_executor& ex, int fd) : sd_(ex) {
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      err_ = base::FromCode(ec);
    }
  }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    if (err_) co_return err_;
    co_return co_await detail::ReadDescriptor(sd_, ctx, buf);
  }

  base::Error Close() override {
    if (!sd_.is_open()) return {};
    boost::system::error_code ec;
    sd_.close(ec);
    return ec ? base::FromCode(ec) : base::Error();
  }

 private:
  asio::posix::stream_descriptor sd_;
  base::Error err_;
};

}  // namespace

std::unique_ptr<ByteStream> NewFdStream(const asio::any_io_executor& ex, int fd) {
  return std::make_unique<FdStream>(ex, fd);
}

}  // namespace audio
