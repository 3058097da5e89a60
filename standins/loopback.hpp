#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace standins {

// Opens `acceptor` on 127.0.0.1 at `port` (0: any free port); throws when it cannot, as a test's
// setup should.
inline void ListenLoopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
}

// The port `acceptor` listens on; 0 once it is closed.
inline std::uint16_t LocalPort(const boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  return acceptor.local_endpoint(ec).port();
}

}  // namespace standins
