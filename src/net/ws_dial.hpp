#pragma once

// Internal to src/net: the dialers behind DialWebSocket, one per transport, so the slow-to-compile
// TLS variant lives in a unit of its own.

#include <string>

#include "net/shared.hpp"
#include "net/websocket.hpp"

namespace net::detail {

boost::asio::awaitable<DialResult> DialPlain(const base::Context& ctx, const Endpoint& ep,
                                             const Headers& headers, const DialOptions& opts);
boost::asio::awaitable<DialResult> DialTls(const base::Context& ctx, const Endpoint& ep,
                                           const Headers& headers, const DialOptions& opts);

}  // namespace net::detail
