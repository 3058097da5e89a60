#pragma once

// Internal to src/net, and Beast-free so the public net headers may include it: what the HTTP and
// WebSocket halves share.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace net {

// Header fields in order, names as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace detail {

struct Endpoint {
  std::string host;       // for resolving: no brackets around an IPv6 address
  std::string port;       // always set
  std::string authority;  // the Host header: host as written, with the port when one was given
  std::string target;     // path and query, at least "/"
  bool tls = false;       // reached over TLS
};

// Parses `url`, whose scheme must be `plain` (port 80 by default) or `secure` (443, over TLS).
// Errors: "bad URL: <parser's message>", "unsupported scheme <quoted scheme>", "bad URL: no host".
base::Result<Endpoint> ParseEndpoint(const std::string& url, std::string_view plain,
                                     std::string_view secure);

// Reads into the end of `out` with `read(data, size)` (an awaitable of {error, bytes}) until `out`
// holds `cap` bytes, a read fails (its error is returned) or `ended()` holds, checked before each
// read. `out` grows with what arrives, doubling from 4 KiB, rather than reserving `cap` up front.
template <class Read, class Ended>
boost::asio::awaitable<boost::system::error_code> ReadGrowing(std::string& out, std::size_t cap,
                                                              Read read, Ended ended) {
  while (out.size() < cap && !ended()) {
    const std::size_t old = out.size();
    const std::size_t room = std::min(cap - old, std::max<std::size_t>(old, 4096));
    out.resize(old + room);
    auto [ec, n] = co_await read(out.data() + old, room);
    out.resize(old + n);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

}  // namespace detail

}  // namespace net
