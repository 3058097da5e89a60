#pragma once

// Internal to src/net: the byte stream under the WebSocket and HTTP clients, TCP or TLS over TCP
// behind one type. Beast's composed operations above it are instantiated once, not once per
// transport; only the transports' own reads and writes are compiled per transport.

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/shared.hpp"
#include "net/transport.hpp"

namespace net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The first buffers of a sequence, empty ones skipped. A read or write of some bytes may take
// fewer than offered, so a longer sequence is simply taken in more than one go.
template <class Buffer>
struct BufferRun {
  std::array<Buffer, 8> items{};
  std::size_t count = 0;

  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferRun From(const Sequence& seq) {
    BufferRun run;
    for (auto it = asio::buffer_sequence_begin(seq), last = asio::buffer_sequence_end(seq);
         it != last && run.count < run.items.size(); ++it) {
      const Buffer b = *it;
      if (b.size() != 0) run.items[run.count++] = b;
    }
    return run;
  }
};

using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// `handler` to run on `io`'s executor. Beast's teardown posts its handler, which Asio 1.81 cannot do
// on an erased handler's own executor; the program runs one event loop, so nothing else changes.
template <class IoObject>
auto OnExecutor(IoObject& io, DoneHandler handler) {
  return asio::bind_executor(io.get_executor(), std::move(handler));
}

// What each transport implements.
class Transport {
 public:
  virtual ~Transport() = default;
  // The TCP socket at the bottom.
  virtual tcp::socket& Socket() = 0;
  // Connects to `ep` with `opts` applied (and shakes hands, for TLS); gives up, closing the
  // socket, when `ctx` ends.
  virtual asio::awaitable<base::Error> Open(const base::Context& ctx, const Endpoint& ep,
                                            const TransportOptions& opts) = 0;
  virtual void ReadSome(BufferRun<asio::mutable_buffer> bufs, IoHandler handler) = 0;
  virtual void WriteSome(BufferRun<asio::const_buffer> bufs, IoHandler handler) = 0;
  // Ends the connection at the close of a WebSocket (TLS's own close first, for TLS).
  virtual void Teardown(boost::beast::role_type role, DoneHandler handler) = 0;
};

// A new, unconnected transport for `ep`: TLS over TCP (the system's trusted roots, the host name
// checked) where `ep` asks for it, else TCP.
std::unique_ptr<Transport> MakeTransport(const asio::any_io_executor& ex, const Endpoint& ep);
std::unique_ptr<Transport> MakeTlsTransport(const asio::any_io_executor& ex);

// An AsyncStream over a Transport, for Beast.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(std::unique_ptr<Transport> t) : t_(std::move(t)) {}

  executor_type get_executor() noexcept { return t_->Socket().get_executor(); }
  Transport& transport() { return *t_; }
  tcp::socket& socket() { return t_->Socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, const Buffers& b) {
          t_->ReadSome(BufferRun<asio::mutable_buffer>::From(b), std::move(h));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, const Buffers& b) {
          t_->WriteSome(BufferRun<asio::const_buffer>::From(b), std::move(h));
        },
        token, buffers);
  }

 private:
  std::unique_ptr<Transport> t_;
};

// Found by Beast's WebSocket: the end of the connection after a closing handshake, and the
// dirty end after a timeout or a cancelled close.
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
  s.transport().Teardown(role, DoneHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(AnyStream& s) {
  boost::system::error_code ignored;
  s.socket().close(ignored);
}

}  // namespace net::detail
