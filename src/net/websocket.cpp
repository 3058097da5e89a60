#include "net/websocket.hpp"

#include "net/ws_dial.hpp"

namespace net {

boost::asio::awaitable<DialResult> DialWebSocket(const base::Context& ctx, const std::string& url,
                                                 const Headers& headers, const DialOptions& opts) {
  auto ep = detail::ParseEndpoint(url, "ws", "wss");
  if (!ep) co_return DialResult{nullptr, base::Error::Wrap(url + ": ", ep.error())};
  // Two separate co_awaits: g++ 12 miscompiles co_await on a conditional of two awaitables.
  if (ep->tls) co_return co_await detail::DialTls(ctx, *ep, headers, opts);
  co_return co_await detail::DialPlain(ctx, *ep, headers, opts);
}

}  // namespace net
