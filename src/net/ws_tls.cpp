#include <boost/beast/websocket/ssl.hpp>

#include "net/dial_tls.hpp"
#include "net/ws_conn.hpp"

namespace net::detail {

asio::awaitable<DialResult> DialTls(const base::Context& ctx, const Endpoint& ep,
                                    const Headers& headers, const DialOptions& opts) {
  using Conn = WsConnImpl<TlsStream>;
  auto conn = std::make_shared<Conn>(opts, co_await asio::this_coro::executor, TlsClientContext());
  if (auto err = co_await ConnectTcp(ctx, *conn, ep, opts.transport)) {
    co_return DialResult{nullptr, err};
  }
  if (auto err = co_await TlsHandshake(ctx, conn->transport(), ep.host)) {
    co_return DialResult{nullptr, err};
  }
  co_return co_await Upgrade(ctx, conn, ep, headers);
}

}  // namespace net::detail
