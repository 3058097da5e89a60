#include "stream/stdin_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "stream/descriptor_read.hpp"

namespace stream {

namespace asio = boost::asio;

namespace {

// Reads descriptor 0 through the event loop. The open file behind it is shared with the parent
// shell, and Asio switches it to non-blocking: the original status flags go back on Close, and the
// descriptor itself is released rather than closed.
class StdinStream final : public ByteStream {
 public:
  explicit StdinStream(const asio::any_io_executor& ex) : sd_(ex) {
    if (::fcntl(0, F_GETFL) < 0 && errno == EBADF) {
      // A closed descriptor 0 would be taken by the next open file or socket.
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd > 0) {
        ::dup2(fd, 0);
        ::close(fd);
      }
    }
    flags_ = ::fcntl(0, F_GETFL);
    boost::system::error_code ec;
    sd_.assign(0, ec);
    if (ec) err_ = base::FromCode(ec);
  }

  ~StdinStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    if (err_) co_return err_;
    co_return co_await ReadDescriptor(sd_, ctx, buf);
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (sd_.is_open()) {
      boost::system::error_code ignored;
      sd_.cancel(ignored);
      sd_.release();
    }
    if (flags_ >= 0) ::fcntl(0, F_SETFL, flags_);
    return {};
  }

 private:
  asio::posix::stream_descriptor sd_;
  int flags_ = -1;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace

std::unique_ptr<ByteStream> NewStdinStream(const asio::any_io_executor& ex) {
  return std::make_unique<StdinStream>(ex);
}

}  // namespace stream
