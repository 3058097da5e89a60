#include "base/ip.hpp"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <boost/system/error_code.hpp>
#endif

namespace base {

std::optional<boost::asio::ip::address> ParseIp(const std::string& text) {
#if defined(_WIN32)
  // inet_pton reads as it does on the other systems (without IPv6 zones, which are not needed).
  boost::asio::ip::address_v4::bytes_type v4;
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return boost::asio::ip::address_v4(v4);
  boost::asio::ip::address_v6::bytes_type v6;
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return boost::asio::ip::address_v6(v6);
  return std::nullopt;
#else
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
#endif
}

}  // namespace base
