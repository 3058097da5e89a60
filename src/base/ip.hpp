#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace base {

// `text` as an IP address literal, read alike on every system: an IPv4 address in dotted decimal
// or an IPv6 address, nothing around it. (Asio reads addresses on Windows with
// WSAStringToAddress, which also takes "[::1]" and a port after the address.)
std::optional<boost::asio::ip::address> ParseIp(const std::string& text);

}  // namespace base
