#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "net/shared.hpp"
#include "net/transport.hpp"

// A WebSocket client with no Beast in its interface, so only src/net pays Beast's compile time.
namespace net {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data;
};

// What a read reports besides a message.
enum class ReadEnd {
  kClosed,  // the peer closed or dropped the connection, or it was dropped here
  kTooBig,  // a message was longer than the limit; the connection is still open for a close
};

struct ReadResult {
  std::optional<Message> message;  // set on success
  ReadEnd end = ReadEnd::kClosed;
  // The peer ended the connection with a closing handshake (not a drop or a failure).
  bool clean = false;
  base::Error err;
};

// What a connection has in the network, for a writer that paces itself.
struct Flight {
  std::uint64_t written = 0;  // the bytes handed to the transport since the connection opened
  std::size_t unacked = 0;    // of them (roughly, under TLS), not yet acknowledged by the peer
  base::Duration srtt{};      // the smoothed round-trip time; zero where the system does not say
};

// One open client connection. One task may read while another writes; all on one event loop.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Writes one message as a single uncompressed frame. Fails after `limit`, dropping the
  // connection; cancellation elsewhere does not cut it short.
  virtual boost::asio::awaitable<base::Error> Write(MessageKind kind, std::string_view data,
                                                    base::Duration limit) = 0;
  // Waits until a message written now would not queue behind more than the transport's mark of
  // unsent bytes (TransportOptions::notsent_lowat), or until `bell` rings, `ctx` ends or
  // `deadline` passes; returns whether the connection is writable (also when it has failed, so
  // that the next write reports why). Lets a writer that waits for the link go on hearing of other
  // work. Only one writer calls it, never during a write.
  virtual boost::asio::awaitable<bool> WaitWritable(
      const base::Context& ctx, base::Doorbell& bell,
      std::chrono::steady_clock::time_point deadline) = 0;
  // Reads one whole message of at most `max` bytes. Pings are answered and a close is echoed
  // while reading.
  virtual boost::asio::awaitable<ReadResult> Read(std::size_t max) = 0;
  // Sends a close frame with `code` and `reason`, waits for the peer's, and drops the TCP
  // connection, within the dial options' close limits. Returns whether the peer answered with its
  // close frame, which it sends only after reading everything written before ours.
  virtual boost::asio::awaitable<bool> Close(std::uint16_t code, std::string reason) = 0;
  // The bytes written, those of them the peer's TCP has not acknowledged yet (unsent ones
  // included) and the round trip; nullopt once the connection has failed or ended (a reset empties
  // the queue, so a zero then proves nothing) or where the system cannot tell.
  virtual std::optional<Flight> InFlight() = 0;
  // Drops the TCP connection without a close frame, as a reset: the peer learns at once, and
  // unsent bytes do not linger on the link. Pending operations fail.
  virtual void Drop() = 0;
};

struct DialOptions {
  TransportOptions transport;
  // Every close frame, ours or an answer to the server's or to its protocol error, must be written
  // within `close_write`; the server's close is then awaited up to `close_wait`. A close the
  // server answered ends the TCP connection in order; one that failed or ran out of time drops it.
  base::Duration close_write = std::chrono::seconds(5);
  base::Duration close_wait = std::chrono::seconds(5);
};

struct DialResult {
  std::shared_ptr<WsConn> conn;
  base::Error err;
  // The HTTP status of a refused upgrade (401, 409 ...), else 0.
  int status = 0;
};

// Opens a WebSocket to `url` (ws:// over TCP, wss:// over TLS with the system's trusted roots and
// host-name verification) with `headers` added to the upgrade request. No subprotocol and no
// extension is offered. Gives up when `ctx` ends. A frame header from the server announcing a
// message over the read limit fails the read at once; one that breaks the protocol is answered with
// a close (1002) under the close limits.
boost::asio::awaitable<DialResult> DialWebSocket(const base::Context& ctx, const std::string& url,
                                                 const Headers& headers,
                                                 const DialOptions& opts = {});

}  // namespace net
