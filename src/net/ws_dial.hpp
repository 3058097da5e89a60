#pragma once

// Internal to src/net: the dialers behind DialWebSocket, one per transport, so the slow-to-compile
// TLS variant lives in a unit of its own.

#include <string>

#include "net/websocket.hpp"

namespace net::detail {

struct Endpoint {
  std::string host;       // for resolving: no brackets around an IPv6 address
  std::string port;       // always set
  std::string authority;  // the Host header: host as written, with the port when one was given
  std::string target;     // path and query, at least "/"
};

asio::awaitable<DialResult> DialPlain(const base::Context& ctx, const Endpoint& ep,
                                      const Headers& headers);
asio::awaitable<DialResult> DialTls(const base::Context& ctx, const Endpoint& ep,
                                    const Headers& headers);

}  // namespace net::detail
