/*
 * Provides the plain TCP transport and picks between it and TLS for an endpoint. The transport
 * owns one socket: Open connects it, after which reads, writes and the teardown pass straight to
 * it.
 */
#include "net/any_stream.hpp"

#include <boost/beast/websocket/teardown.hpp>

#include "net/dial_tcp.hpp"

namespace net::detail {

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& ex) : sock_(ex) {}

  tcp::socket& Socket() override { return sock_; }

  asio::awaitable<base::Error> Open(const base::Context& ctx, const Endpoint& ep,
                                    const TransportOptions& opts) override {
    co_return co_await ConnectSocket(ctx, sock_, ep, opts);
  }

  void ReadSome(BufferRun<asio::mutable_buffer> bufs, IoHandler handler) override {
    // Asio copies the run into the operation, so the run may go away at once; the memory it points
    // to must last until the handler is called.
    sock_.async_read_some(bufs, std::move(handler));
  }

  void WriteSome(BufferRun<asio::const_buffer> bufs, IoHandler handler) override {
    sock_.async_write_some(bufs, std::move(handler));
  }

  void Teardown(boost::beast::role_type role, DoneHandler handler) override {
    boost::beast::websocket::async_teardown(role, sock_, OnExecutor(sock_, std::move(handler)));
  }

 private:
  tcp::socket sock_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const asio::any_io_executor& ex, const Endpoint& ep) {
  if (ep.tls) return MakeTlsTransport(ex);
  return std::make_unique<TcpTransport>(ex);
}

}  // namespace net::detail
