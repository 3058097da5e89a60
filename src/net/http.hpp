#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "net/shared.hpp"
#include "net/transport.hpp"
#include "stream/byte_stream.hpp"

// An HTTP/1.1 client (http and https) with no Beast in its interface. One connection per request.
namespace net {

struct GetResult {
  // The response's status; nullopt when no response head arrived (refused, unreachable, TLS
  // failure, `ctx` ended first).
  std::optional<int> status;
  // The first `max_body` bytes of the body; the rest is never read.
  std::string body;
  // Why the request failed: before the head (status unset) or while reading the body.
  base::Error err;
};

// One GET of `url` with `headers` added. Everything, body included, ends when `ctx` ends: callers
// give `ctx` the whole-request deadline.
boost::asio::awaitable<GetResult> Get(const base::Context& ctx, const std::string& url,
                                      const Headers& headers, std::size_t max_body,
                                      const TransportOptions& opts = {});

// Get, all of it within `limit` (and while `ctx` lasts): a whole-request time limit.
boost::asio::awaitable<GetResult> Get(const base::Context& ctx, base::Duration limit,
                                      const std::string& url, const Headers& headers,
                                      std::size_t max_body, const TransportOptions& opts = {});

struct StreamedResponse {
  int status = 0;
  // The body as it arrives; closing it (or destroying it) drops the connection.
  std::unique_ptr<stream::ByteStream> body;
};

// A POST of `body` (with a declared Content-Length, not chunked) that returns as soon as the
// response head has arrived; the body is then read as a stream. `ctx` bounds the wait for the
// head and ends the request.
boost::asio::awaitable<base::Result<StreamedResponse>> PostStream(
    const base::Context& ctx, const std::string& url, const Headers& headers, std::string body,
    const TransportOptions& opts = {});

}  // namespace net
