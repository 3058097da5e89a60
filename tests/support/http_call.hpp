#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "net/websocket.hpp"

// A small HTTP/1.1 client for tests, one connection per call.
namespace support {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names in lower case
  std::string body;

  // The first value of header `name` (matched without regard to case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

// Sends `method` to `url` (http://host:port/path?query, an IPv6 host in brackets) with `headers`
// added and `body` under its Content-Length, and reads the whole answer. Host and
// "Connection: close" are sent unless `headers` has them. Gives up after 20 s.
boost::asio::awaitable<base::Result<HttpReply>> HttpCall(std::string method, std::string url,
                                                         net::Headers headers, std::string body);

// HttpCall, running `io` until it is done.
base::Result<HttpReply> Call(boost::asio::io_context& io, std::string method, std::string url,
                             net::Headers headers = {}, std::string body = "");

}  // namespace support
