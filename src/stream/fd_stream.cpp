#include "stream/fd_stream.hpp"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "stream/descriptor_read.hpp"

namespace stream {

namespace asio = boost::asio;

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
    co_return co_await ReadDescriptor(sd_, ctx, buf);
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

}  // namespace stream
