#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/config.hpp"
#include "net/websocket.hpp"

namespace bridge {

// The reason a connection ends when the server asked the bridge to stop.
const base::Error& ErrStopped();

// Builds the notes server endpoint for `church` under `server`: http(s) becomes ws(s), and the
// path gains "/api/v1/bridge/" and the church percent-encoded as one segment.
base::Result<std::string> bridgeURL(std::string_view server, std::string_view church);
// The notes server's listener statistics for `church`: as bridgeURL, over http(s), with "/stats"
// after the church's segment.
base::Result<std::string> statsURL(std::string_view server, std::string_view church);

// Opens the WebSocket to the notes server at `endpoint`, with `token` (when set) as its Bearer
// credential and the handshake bounded at 10 s. Shared by the run and the preflight check.
boost::asio::awaitable<net::DialResult> DialServer(const base::Context& ctx,
                                                   const std::string& endpoint,
                                                   const std::string& token,
                                                   const net::DialOptions& opts = {});

// One bridge run: keeps a WebSocket to the notes server for the church, reconnecting with
// back-off, until `ctx` ends or the server asks the bridge to stop (both return no error). Fails
// at once, starting nothing, only when the endpoint cannot be built. Returns after the tasks it
// started have ended.
boost::asio::awaitable<base::Error> Run(base::Context ctx, Config cfg);

}  // namespace bridge
