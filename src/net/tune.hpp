#pragma once

// Internal to src/net: the socket options behind TransportOptions.

#include <cstddef>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "net/transport.hpp"

namespace net::detail {

// A socket of this system: an int on POSIX systems, a SOCKET on Windows.
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// Applies `opts` to the connected TCP socket `fd`; options the system lacks are skipped.
void TuneTransport(NativeSocket fd, const TransportOptions& opts);

struct TcpReading {
  // The bytes written that the peer has not acknowledged yet, unsent ones included (on Windows
  // the bytes in flight only: behind a closed window it cannot tell, and there is no reading).
  std::size_t unacked = 0;
  // The smoothed round-trip time; zero where the system does not say.
  base::Duration srtt{};
};

// Reads the connected TCP socket `fd`; nullopt unless the connection is established (or closed by
// the peer only), since a reset empties the queue.
std::optional<TcpReading> ReadTcp(NativeSocket fd);

}  // namespace net::detail
