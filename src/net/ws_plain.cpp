#include "net/ws_conn.hpp"

namespace net::detail {

asio::awaitable<DialResult> DialPlain(const base::Context& ctx, const Endpoint& ep,
                                      const Headers& headers, const DialOptions& opts) {
  using Conn = WsConnImpl<tcp::socket>;
  auto conn = std::make_shared<Conn>(opts, co_await asio::this_coro::executor);
  if (auto err = co_await ConnectTcp(ctx, *conn, ep, opts.transport)) {
    co_return DialResult{nullptr, err};
  }
  co_return co_await Upgrade(ctx, conn, ep, headers);
}

}  // namespace net::detail
