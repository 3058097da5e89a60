#pragma once

// Internal to src/net: the socket options behind TransportOptions.

#include <cstddef>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "net/transport.hpp"

namespace net::detail {

// A socket of this system: an int on POSIX systems, a SOCKET on Windows.
using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// Applies `opts` to the connected TCP socket `fd`; options the system lacks are skipped.
void TuneTransport(NativeSocket fd, const TransportOptions& opts);

// The bytes written on the connected TCP socket `fd` that the peer has not acknowledged yet,
// unsent ones included; nullopt unless the connection is established (or closed by the peer
// only), since a reset empties the queue.
std::optional<std::size_t> UnacknowledgedBytes(NativeSocket fd);

}  // namespace net::detail
