#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_conn.hpp"

namespace net::detail {

namespace ssl = asio::ssl;

namespace {

// The system's trusted roots, loaded once.
ssl::context& ClientContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

}  // namespace

asio::awaitable<DialResult> DialTls(const base::Context& ctx, const Endpoint& ep,
                                    const Headers& headers) {
  using Conn = WsConnImpl<websocket::stream<ssl::stream<tcp::socket>>>;
  auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor, ClientContext());
  if (auto err = co_await ConnectTcp(ctx, *conn, ep)) co_return DialResult{nullptr, err};
  auto& tls = conn->ws().next_layer();
  // Server name indication and the certificate's host-name check.
  SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  {
    auto hook = ctx.OnDone([&] { conn->Drop(); });
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    if (ctx.Done()) co_return DialResult{nullptr, base::Errorf("tls handshake: {}", ctx.Err())};
    if (ec) {
      conn->Drop();
      co_return DialResult{nullptr, base::Errorf("tls handshake: {}", ec.message())};
    }
  }
  co_return co_await Upgrade(ctx, conn, ep, headers);
}

}  // namespace net::detail
