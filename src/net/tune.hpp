#pragma once

// Internal to src/net: the socket options behind TransportOptions.

#include "net/transport.hpp"

namespace net::detail {

// Applies `opts` to the connected TCP socket `fd`; options the system lacks are skipped.
void TuneTransport(int fd, const TransportOptions& opts);

}  // namespace net::detail
