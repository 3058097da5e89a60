#pragma once

// Internal to src/net: the Beast-backed connection shared by the plain and TLS dialers.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "net/dial_tcp.hpp"
#include "net/shared.hpp"
#include "net/ws_dial.hpp"

namespace net::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Runs `drop` if `limit` passes before the guard is destroyed. The expiry may already be queued
// when the guard goes, so the handler owns what it touches.
class Deadline {
 public:
  template <class Fn>
  Deadline(const asio::any_io_executor& ex, base::Duration limit, Fn drop)
      : timer_(std::make_shared<asio::steady_timer>(ex, limit)) {
    timer_->async_wait([timer = timer_, armed = armed_, drop](boost::system::error_code ec) {
      if (ec || !*armed) return;
      drop();
    });
  }
  ~Deadline() {
    *armed_ = false;
    timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
};

template <class Ws>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  template <class... Args>
  explicit WsConnImpl(Args&&... args)
      : ws_(std::forward<Args>(args)...), watchdog_(ws_.get_executor()) {
    // We enforce the read limit ourselves so the close can carry a reason.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
  }

  Ws& ws() { return ws_; }

  asio::awaitable<base::Error> Write(MessageKind kind, std::string_view data,
                                     base::Duration limit) override {
    auto self = this->shared_from_this();
    ws_.binary(kind == MessageKind::kBinary);
    write_due_ = std::chrono::steady_clock::now() + limit;
    write_timed_out_ = false;
    if (!watchdog_armed_) ArmWatchdog(*write_due_);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kAwait);
    write_due_.reset();
    if (write_timed_out_) {
      co_return base::Errorf("write: timed out after {}", base::FormatDuration(limit));
    }
    if (ec) co_return base::Errorf("write: {}", ec.message());
    co_return base::Error();
  }

  asio::awaitable<ReadResult> Read(std::size_t max) override {
    auto self = this->shared_from_this();
    std::string buf;
    bool begun = false;
    // Read at most one byte past the limit: that is enough to know the message is too big.
    const auto ec = co_await ReadGrowing(
        buf, max + 1,
        [this, &begun](char* data, std::size_t size) {
          begun = true;
          return ws_.async_read_some(asio::buffer(data, size), kAwait);
        },
        [this, &begun] { return begun && ws_.is_message_done(); });
    if (ec) {
      co_return ReadResult{std::nullopt, ReadEnd::kClosed, base::Errorf("read: {}", ec.message())};
    }
    if (buf.size() > max) {
      co_return ReadResult{std::nullopt, ReadEnd::kTooBig,
                           base::Errorf("read limited at {} bytes", max + 1)};
    }
    auto kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    co_return ReadResult{Message{kind, std::move(buf)}, ReadEnd::kClosed, base::Error()};
  }

  asio::awaitable<void> Close(std::uint16_t code, std::string reason,
                              base::Duration limit) override {
    auto self = this->shared_from_this();
    {
      Deadline deadline(ws_.get_executor(), limit, [self] { self->Drop(); });
      websocket::close_reason cr(static_cast<websocket::close_code>(code),
                                 beast::string_view(reason).substr(0, 123));
      co_await ws_.async_close(cr, kAwait);
    }
    Drop();
  }

  void Drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  // One watchdog for all writes instead of a timer per write (ten a second with audio): armed at
  // the first write's due time, it checks the write in progress when it fires.
  void ArmWatchdog(std::chrono::steady_clock::time_point due) {
    watchdog_armed_ = true;
    watchdog_.expires_at(due);
    watchdog_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watchdog_armed_ = false;
      if (ec || !self->write_due_) return;
      if (std::chrono::steady_clock::now() >= *self->write_due_) {
        self->write_timed_out_ = true;
        self->Drop();
      } else {
        self->ArmWatchdog(*self->write_due_);
      }
    });
  }

  Ws ws_;
  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> write_due_;  // of the write in progress
  bool write_timed_out_ = false;
};

// Resolves and connects the lowest layer of `conn`, giving up when `ctx` ends.
template <class Conn>
asio::awaitable<base::Error> ConnectTcp(const base::Context& ctx, Conn& conn, const Endpoint& ep) {
  co_return co_await ConnectSocket(ctx, beast::get_lowest_layer(conn.ws()), ep);
}

// The upgrade request on an open transport; a refusal reports the HTTP status.
template <class Conn>
asio::awaitable<DialResult> Upgrade(const base::Context& ctx, std::shared_ptr<Conn> conn,
                                    const Endpoint& ep, const Headers& headers) {
  auto hook = ctx.OnDone([&] { conn->Drop(); });
  conn->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "bridge");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  auto [ec] = co_await conn->ws().async_handshake(res, ep.authority, ep.target, kAwait);
  if (ctx.Done()) {
    co_return DialResult{nullptr, base::Errorf("websocket handshake: {}", ctx.Err())};
  }
  if (ec == websocket::error::upgrade_declined) {
    conn->Drop();
    co_return DialResult{nullptr,
                         base::Errorf("websocket handshake refused: HTTP {}", res.result_int()),
                         static_cast<int>(res.result_int())};
  }
  if (ec) {
    conn->Drop();
    co_return DialResult{nullptr, base::Errorf("websocket handshake: {}", ec.message())};
  }
  co_return DialResult{conn, base::Error()};
}

}  // namespace net::detail
