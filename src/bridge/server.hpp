#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/websocket.hpp"

// The notes server as the bridge meets it: its addresses, its handshake and its refusals.
namespace bridge {

// The church ID was empty.
const base::Error& ErrChurchRequired();
// The handshake was refused with 401: the token is wrong or missing.
const base::Error& ErrTokenRefused();
// The handshake was refused with 409: the server admits one bridge per church.
const base::Error& ErrOtherBridge();
// The server asked the bridge to stop.
const base::Error& ErrStopped();

// The refusal that the HTTP status `status` of a handshake or request means, or no error.
base::Error Refusal(int status);

// Builds the notes server endpoint for `church` under `server`: http(s) becomes ws(s), and the
// path gains "/api/v1/bridge/" and the church percent-encoded as one segment.
base::Result<std::string> bridgeURL(std::string_view server, std::string_view church);
// The notes server's listener statistics for `church`: as bridgeURL, over http(s), with "/stats"
// after the church's segment.
base::Result<std::string> statsURL(std::string_view server, std::string_view church);

// Opens the WebSocket to the notes server at `endpoint`, with `token` (when set) as its Bearer
// credential and the handshake bounded at 10 s. A refused handshake fails with its Refusal where
// it has one. Shared by the run and the preflight check.
boost::asio::awaitable<net::DialResult> DialServer(const base::Context& ctx,
                                                   const std::string& endpoint,
                                                   const std::string& token,
                                                   const net::DialOptions& opts = {});

}  // namespace bridge
