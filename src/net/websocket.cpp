#include "net/websocket.hpp"

#include <boost/url/parse.hpp>

#include "net/ws_dial.hpp"

namespace net {

asio::awaitable<DialResult> DialWebSocket(const base::Context& ctx, const std::string& url,
                                          const Headers& headers) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return DialResult{nullptr, base::Errorf("bad URL {}: {}", url, parsed.error().message())};
  const boost::urls::url_view u = *parsed;
  const bool tls = u.scheme_id() == boost::urls::scheme::wss;
  if (!tls && u.scheme_id() != boost::urls::scheme::ws) {
    co_return DialResult{nullptr, base::Errorf("bad URL {}: scheme must be ws or wss", url)};
  }
  detail::Endpoint ep;
  ep.host = u.host_address();
  if (ep.host.empty()) co_return DialResult{nullptr, base::Errorf("bad URL {}: no host", url)};
  ep.port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  ep.authority = u.encoded_host_and_port();
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  // Two separate co_awaits: g++ 12 miscompiles co_await on a conditional of two awaitables.
  if (tls) co_return co_await detail::DialTls(ctx, ep, headers);
  co_return co_await detail::DialPlain(ctx, ep, headers);
}

}  // namespace net
