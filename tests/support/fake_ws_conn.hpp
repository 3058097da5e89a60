#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "net/websocket.hpp"

namespace support {

// A WebSocket connection without a socket, behaving as net's does at its interface: writes and
// dials complete later, never inline; a message over the read limit is refused as too big; a
// close is answered by the peer; a failed write drops the connection. It records what the bridge
// writes and how it ends the connection, and the test decides what the bridge reads, whether the
// link can take more, and whether writes fail.
class FakeWsConn final : public net::WsConn {
 public:
  explicit FakeWsConn(const boost::asio::any_io_executor& ex) : ex_(ex), incoming_bell_(ex) {}

  // --- What the bridge did.
  std::vector<net::Message> written;
  std::optional<std::uint16_t> close_code;  // the bridge's close frame, when it sent one
  std::string close_reason;
  bool dropped = false;  // dropped without (or after) a close frame
  // The connection is gone: closed, dropped, or ended by the server.
  bool ended() const { return ended_; }
  // The bridge is waiting for the link to take more.
  bool waiting() const { return writable_bell_ != nullptr; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : written) {
      if (m.kind == net::MessageKind::kText) out.push_back(m.data);
    }
    return out;
  }
  std::vector<std::string> binaries() const {
    std::vector<std::string> out;
    for (const auto& m : written) {
      if (m.kind == net::MessageKind::kBinary) out.push_back(m.data);
    }
    return out;
  }

  // --- The server's side.
  void SendText(std::string data) { Arrive(net::MessageKind::kText, std::move(data)); }
  void SendBinary(std::string data) { Arrive(net::MessageKind::kBinary, std::move(data)); }
  // The server closes the connection with a closing handshake (`in_order`) or it is lost.
  void End(bool in_order) {
    if (ended_) return;
    ended_ = true;
    clean_ = in_order;
    incoming_bell_.Ring();
  }
  // Whether the link can take a message now; a wait for it ends when it can.
  void SetWritable(bool yes) {
    writable_ = yes;
    if (yes && writable_bell_) writable_bell_->Ring();
  }
  // Every later write fails with `err`, which drops the connection.
  void FailWrites(base::Error err) { write_error_ = std::move(err); }
  // What the server's TCP has not acknowledged of what was written: none by default, as on a
  // quick link; a reading once the connection has ended is unknown, as on a real socket.
  std::size_t unacked = 0;
  // Whether the server answers the bridge's close frame.
  bool answers_close = true;

  // --- net::WsConn
  boost::asio::awaitable<base::Error> Write(net::MessageKind kind, std::string_view data,
                                            base::Duration) override {
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    if (write_error_) {
      Drop();
      co_return write_error_;
    }
    if (ended_) co_return base::Error::New("write: the connection is closed");
    written.push_back(net::Message{kind, std::string(data)});
    co_return base::Error();
  }

  boost::asio::awaitable<bool> WaitWritable(
      const base::Context& ctx, base::Doorbell& bell,
      std::chrono::steady_clock::time_point deadline) override {
    if (ended_ || writable_) co_return true;
    writable_bell_ = &bell;
    (void)co_await bell.WaitUntil(ctx, deadline);
    writable_bell_ = nullptr;
    co_return ended_ || writable_;
  }

  boost::asio::awaitable<net::ReadResult> Read(std::size_t max) override {
    for (;;) {
      if (!incoming_.empty()) {
        net::Message m = std::move(incoming_.front());
        incoming_.pop_front();
        if (m.data.size() > max) {
          co_return net::ReadResult{std::nullopt, net::ReadEnd::kTooBig, false,
                                    base::Error::New("read limited")};
        }
        co_return net::ReadResult{std::move(m), net::ReadEnd::kClosed, false, base::Error()};
      }
      if (ended_) {
        co_return net::ReadResult{std::nullopt, net::ReadEnd::kClosed, clean_,
                                  base::Error::New("read: the connection is closed")};
      }
      (void)co_await incoming_bell_.Wait(forever_);
    }
  }

  boost::asio::awaitable<bool> Close(std::uint16_t code, std::string reason) override {
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    const bool open = !ended_;
    if (open && !close_code) {
      close_code = code;
      close_reason = std::move(reason);
    }
    if (!answers_close) {
      Drop();
      co_return false;
    }
    End(true);
    co_return open;
  }

  std::optional<net::Flight> InFlight() override {
    if (ended_) return std::nullopt;
    std::uint64_t bytes = 0;
    for (const auto& m : written) bytes += m.data.size();
    return net::Flight{std::max<std::uint64_t>(bytes, unacked), unacked};
  }

  void Drop() override {
    dropped = true;
    End(false);
  }

 private:
  void Arrive(net::MessageKind kind, std::string data) {
    if (ended_) return;
    incoming_.push_back(net::Message{kind, std::move(data)});
    incoming_bell_.Ring();
  }

  boost::asio::any_io_executor ex_;
  std::deque<net::Message> incoming_;
  base::Doorbell incoming_bell_;
  base::Context forever_;
  bool ended_ = false;
  bool clean_ = false;
  bool writable_ = true;
  base::Doorbell* writable_bell_ = nullptr;
  base::Error write_error_;
};

}  // namespace support
