#pragma once

// Internal to src/net: the TCP step shared by the WebSocket and HTTP clients.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/shared.hpp"
#include "net/tune.hpp"

namespace net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Resolves `ep` and connects `sock` with `opts` applied, giving up (and closing `sock`) when `ctx`
// ends.
inline asio::awaitable<base::Error> ConnectSocket(const base::Context& ctx, tcp::socket& sock,
                                                  const Endpoint& ep,
                                                  const TransportOptions& opts) {
  tcp::resolver resolver(sock.get_executor());
  auto hook = ctx.OnDone([&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  const auto where = fmt::format("dial {}:{}: ", ep.host, ep.port);
  if (ctx.Done()) co_return base::Error::Wrap(where, ctx.Err());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kAwait);
  if (ctx.Done()) co_return base::Error::Wrap(where, ctx.Err());
  if (rec) co_return base::Errorf("{}{}", where, rec.message());
  // Each address in turn, the socket opened here: asio::async_connect reports a socket it could
  // not open (no descriptors left) as "Operation canceled", hiding the cause.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code oec;
    sock.close(oec);
    sock.open(entry.endpoint().protocol(), oec);
    if (oec) co_return base::Errorf("{}{}", where, oec.message());
    auto [ec] = co_await sock.async_connect(entry.endpoint(), kAwait);
    if (ctx.Done()) co_return base::Error::Wrap(where, ctx.Err());
    cec = ec;
    if (!cec) break;
  }
  if (cec) co_return base::Errorf("{}{}", where, cec.message());
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  TuneTransport(sock.native_handle(), opts);
  co_return base::Error();
}

}  // namespace net::detail
