#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/config.hpp"
#include "bridge/server.hpp"

namespace bridge {

// One bridge run: keeps a WebSocket to the notes server for the church, reconnecting with
// back-off, until `ctx` ends or the server asks the bridge to stop (both return no error). Fails
// at once, starting nothing, only when the endpoint cannot be built. Returns after the tasks it
// started have ended.
boost::asio::awaitable<base::Error> Run(base::Context ctx, Config cfg);

}  // namespace bridge
