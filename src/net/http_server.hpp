#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/websocket.hpp"

// An HTTP/1.1 server with WebSocket upgrades and no Beast in its interface.
namespace net {

struct Request {
  std::string method;  // as sent ("GET", "OPTIONS" ...)
  std::string target;  // as sent: path and query, still percent-encoded
  Headers headers;     // in the order received, names as sent

  // The first value of header `name` (matched without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The server side of an accepted WebSocket.
class ServerWs {
 public:
  virtual ~ServerWs() = default;
  // Reads one whole message. A message over the read limit closes the connection with 1009 and
  // fails the read; pings are answered and a close is echoed while reading.
  virtual boost::asio::awaitable<ReadResult> Read() = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void Drop() = 0;
};

// One request and its answer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // Ends when the client goes away (or the server closes), so work done for it can stop.
  virtual const base::Context& ctx() const = 0;
  // Reads at most `max` bytes of the request body; the rest is never read (the connection is then
  // closed after the answer).
  virtual boost::asio::awaitable<base::Result<std::string>> ReadBody(std::size_t max) = 0;
  // Sends the answer. Call once; not after Upgrade.
  virtual boost::asio::awaitable<void> Respond(Response r) = 0;
  // Accepts a WebSocket upgrade (no subprotocol, no compression, Origin not examined) with
  // `headers` added to the 101 answer and a read limit of `read_limit` bytes per message. A
  // request that is not a valid upgrade gets an HTTP error answer and an error here.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<ServerWs>>> Upgrade(
      const Headers& headers, std::size_t read_limit) = 0;
};

// What one client may hold of the server, so that a flood of local clients cannot take it down.
struct ServeLimits {
  // An answer not written within this time (a client that does not read) ends its connection.
  base::Duration answer_timeout = std::chrono::seconds(10);
  // Connections served at once; a further one is refused at once.
  std::size_t max_connections = 32;
};

class HttpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

  // Listens on `host` (an IP literal, IPv6 without brackets) and `port` ("0": any free port).
  static base::Result<std::unique_ptr<HttpServer>> Listen(const boost::asio::any_io_executor& ex,
                                                          const std::string& host,
                                                          const std::string& port);
  virtual ~HttpServer() = default;

  // The address actually bound, host and port as the system reports them.
  virtual std::string host() const = 0;
  virtual std::uint16_t port() const = 0;

  // Serves every connection on a task of its own, every request through `handler`, allowing
  // `header_timeout` to read each request's header, within `limits`. Returns when Close is called
  // (no error) or when accepting fails for good (the error).
  virtual boost::asio::awaitable<base::Error> Serve(Handler handler, base::Duration header_timeout,
                                                    ServeLimits limits = {}) = 0;

  // Closes the listener and every open connection, upgraded ones included. Destroying the server
  // closes it too.
  virtual void Close() = 0;
};

}  // namespace net
