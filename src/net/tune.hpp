#pragma once

// Internal to src/net: the socket options behind TransportOptions.

#include <cstddef>
#include <optional>

#include "base/duration.hpp"
#include "net/transport.hpp"

namespace net::detail {

// Applies `opts` to the connected TCP socket `fd`; options the system lacks are skipped.
void TuneTransport(int fd, const TransportOptions& opts);

struct TcpReading {
  // The bytes written that the peer has not acknowledged yet, unsent ones included.
  std::size_t unacked = 0;
  // The smoothed round-trip time; zero where the system does not say.
  base::Duration srtt{};
};

// Reads the connected TCP socket `fd`; nullopt unless the connection is established (or closed by
// the peer only), since a reset empties the queue.
std::optional<TcpReading> ReadTcp(int fd);

}  // namespace net::detail
