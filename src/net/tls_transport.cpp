/*
 * Puts TLS over TCP behind the Transport interface, with one TlsStream serving the connect, the
 * handshake and the later traffic, so Open must succeed before reads or writes.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "net/any_stream.hpp"
#include "net/dial_tls.hpp"

namespace net::detail {

namespace {

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(const asio::any_io_executor& ex) : tls_(ex, TlsClientContext()) {}

  // This is the TCP socket under TLS: closing it directly skips the TLS shutdown.
  tcp::socket& Socket() override { return tls_.next_layer(); }

  asio::awaitable<base::Error> Open(const base::Context& ctx, const Endpoint& ep,
                                    const TransportOptions& opts) override {
    if (auto err = co_await ConnectSocket(ctx, tls_.next_layer(), ep, opts)) co_return err;
    co_return co_await TlsHandshake(ctx, tls_, ep.host);
  }

  void ReadSome(BufferRun<asio::mutable_buffer> bufs, IoHandler handler) override {
    tls_.async_read_some(bufs, std::move(handler));
  }

  void WriteSome(BufferRun<asio::const_buffer> bufs, IoHandler handler) override {
    tls_.async_write_some(bufs, std::move(handler));
  }

  void Teardown(boost::beast::role_type role, DoneHandler handler) override {
    // The websocket/ssl.hpp include supplies the overload for TLS streams, which shuts TLS down
    // before the TCP layer.
    boost::beast::async_teardown(role, tls_, OnExecutor(tls_, std::move(handler)));
  }

 private:
  TlsStream tls_;
};

}  // namespace

std::unique_ptr<Transport> MakeTlsTransport(const asio::any_io_executor& ex) {
  return std::make_unique<TlsTransport>(ex);
}

}  // namespace net::detail
