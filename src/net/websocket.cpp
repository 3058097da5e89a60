#include "net/websocket.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <fmt/format.h>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "net/any_stream.hpp"
#include "net/dial_tcp.hpp"
#include "net/frame_watch.hpp"
#include "net/shared.hpp"

namespace net::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What a connection learns from the layer under its WebSocket: the frames arriving (ahead of the
// WebSocket layer) and the writes going out.
struct TapState {
  FrameWatch in;
  std::function<void()> on_read;                    // after received bytes were fed to `in`
  std::function<void(std::size_t)> on_write_start;  // with the bytes a write offers
  std::function<void(std::size_t)> on_write_done;   // with the bytes it wrote
  std::uint64_t written = 0;                        // by all writes so far
};

// A pass-through stream between the WebSocket and its transport (TCP, or TLS over TCP) that
// reports to a TapState.
template <class Next>
class Tap {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Tap(std::shared_ptr<TapState> state, Args&&... args)
      : state_(std::move(state)), next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          next_.async_read_some(
              bufs, asio::bind_cancellation_slot(
                        slot, asio::bind_executor(
                                  ex, [st = state_, bufs, h = std::move(handler)](
                                          boost::system::error_code ec, std::size_t n) mutable {
                                    Feed(*st, bufs, n);
                                    std::move(h)(ec, n);
                                  })));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (state_->on_write_start) state_->on_write_start(asio::buffer_size(bufs));
          next_.async_write_some(
              bufs, asio::bind_cancellation_slot(
                        slot, asio::bind_executor(
                                  ex, [st = state_, h = std::move(handler)](
                                          boost::system::error_code ec, std::size_t n) mutable {
                                    st->written += n;
                                    if (st->on_write_done) st->on_write_done(n);
                                    std::move(h)(ec, n);
                                  })));
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  static void Feed(TapState& st, const Buffers& bufs, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(bufs);
         n > 0 && it != asio::buffer_sequence_end(bufs); ++it) {
      const asio::const_buffer b = *it;
      const std::size_t take = std::min(n, b.size());
      st.in.Feed({static_cast<const std::uint8_t*>(b.data()), take});
      n -= take;
    }
    if (st.on_read) st.on_read();
  }

  std::shared_ptr<TapState> state_;
  Next next_;
};

// Found by the WebSocket layer for its closing handshake; only the
// asynchronous form, as the erased stream has no blocking teardown.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Tap<Next>& tap, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}

class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  using Ws = websocket::stream<Tap<AnyStream>>;

  WsConnImpl(const DialOptions& opts, std::unique_ptr<Transport> transport)
      : opts_(opts),
        tap_(std::make_shared<TapState>()),
        ws_(tap_, std::move(transport)),
        watchdog_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        bell_(ws_.get_executor()) {
    // We enforce the read limit ourselves so the close can carry a reason.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    // The tap outlives this object inside pending handlers; these run only while it lives.
    tap_->on_read = [this] {
      if (tap_->in.too_big()) bell_.cancel();
    };
    tap_->on_write_start = [this](std::size_t size) { OnWriteStart(size); };
    tap_->on_write_done = [this](std::size_t n) { OnWriteDone(n); };
  }
  ~WsConnImpl() override {
    tap_->on_read = nullptr;
    tap_->on_write_start = nullptr;
    tap_->on_write_done = nullptr;
  }

  Ws& ws() { return ws_; }
  // The transport under the WebSocket, and its TCP socket.
  Transport& transport() { return ws_.next_layer().next_layer().transport(); }
  tcp::socket& socket() { return ws_.next_layer().next_layer().socket(); }
  // The opening handshake has succeeded.
  void Opened() { stage_ = Stage::kOpen; }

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
    tap_->in.set_limit(max);
    std::string buf;
    bool begun = false;
    // Read at most one byte past the limit: that is enough to know the message is too big.
    const auto ec = co_await ReadGrowing(
        buf, max + 1,
        [this, &begun](char* data, std::size_t size) {
          begun = true;
          return ReadSome(data, size);
        },
        [this, &begun] { return interrupted_ || (begun && ws_.is_message_done()); });
    if (ec) {
      co_return ReadResult{std::nullopt, ReadEnd::kClosed, ec == websocket::error::closed,
                           base::Errorf("read: {}", ec.message())};
    }
    if (interrupted_ || buf.size() > max) {
      co_return ReadResult{std::nullopt, ReadEnd::kTooBig, false,
                           base::Errorf("read limited at {} bytes", max + 1)};
    }
    auto kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    co_return ReadResult{Message{kind, std::move(buf)}, ReadEnd::kClosed, false, base::Error()};
  }

  asio::awaitable<bool> WaitWritable(const base::Context& ctx, base::Doorbell& bell,
                                     std::chrono::steady_clock::time_point deadline) override {
    auto self = this->shared_from_this();
    auto& sock = socket();
    if (!sock.is_open() || WritableNow(sock.native_handle())) co_return true;
    // The socket's wait rings the same bell as the writer's other work, so the writer sleeps on
    // one thing; once the wait is over, a late completion rings nothing.
    struct Wait {
      bool writable = false;
      bool over = false;
      asio::cancellation_signal cancel;
    };
    auto w = std::make_shared<Wait>();
    sock.async_wait(
        tcp::socket::wait_write,
        asio::bind_cancellation_slot(w->cancel.slot(), [w, &bell](boost::system::error_code ec) {
          if (w->over) return;
          w->writable = ec != asio::error::operation_aborted;
          bell.Ring();
        }));
    (void)co_await bell.WaitUntil(ctx, deadline);
    w->over = true;
    if (!w->writable) w->cancel.emit(asio::cancellation_type::all);
    co_return w->writable;
  }

  asio::awaitable<bool> Close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    // The WebSocket layer is already closing (an echo, or a protocol error it answered): that
    // close has its bounds, and a second close frame is not ours to send.
    if (stage_ == Stage::kClosing || stage_ == Stage::kCloseWriting || !ws_.is_open()) {
      Drop();
      co_return false;
    }
    // The write limit counts from here, even while another write still holds the stream.
    BeginClosing();
    if (interrupted_) {
      co_await CloseMidMessage(code, reason);
      co_return false;
    }
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason).substr(0, 123));
    // Succeeds only once the peer's close frame has come.
    auto [ec] = co_await ws_.async_close(cr, kAwait);
    Drop();
    co_return !ec;
  }

  std::optional<Flight> InFlight() override {
    auto& sock = socket();
    if (!sock.is_open()) return std::nullopt;
    const auto r = ReadTcp(sock.native_handle());
    if (!r) return std::nullopt;
    return Flight{tap_->written, r->unacked, r->srtt};
  }

  void Drop() override {
    boost::system::error_code ignored;
    auto& sock = socket();
    // A zero linger makes the close a reset, so unsent bytes do not hold the link for seconds.
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

 private:
  // Reads what the WebSocket layer gives next into `data`; returns early, with nothing, when the
  // frame watch has seen a message too big. The read then stays pending, on a buffer of our own.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(char* data,
                                                                              std::size_t size) {
    if (read_ != ReadStage::kPending) {
      read_ = ReadStage::kPending;
      scratch_.resize(size);
      ws_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
        self->read_ = ReadStage::kDone;
        self->read_ec_ = ec;
        self->read_n_ = n;
        self->bell_.cancel();
      });
    }
    while (read_ != ReadStage::kDone && !tap_->in.too_big()) {
      bell_.expires_at(asio::steady_timer::time_point::max());
      co_await bell_.async_wait(kAwait);
    }
    if (read_ != ReadStage::kDone) {
      interrupted_ = true;
      co_return std::pair{boost::system::error_code(), std::size_t{0}};
    }
    read_ = ReadStage::kIdle;
    const std::size_t n = std::min(read_n_, size);
    std::copy_n(scratch_.data(), n, data);
    co_return std::pair{read_ec_, n};
  }

  // After a message refused at its header the WebSocket layer is still reading that message and
  // would take the server's close for its payload (and, failing to decode it, deadlock against its
  // own close). So the close frame is written under it, and whatever the server sends next, or the
  // close wait, ends the connection.
  asio::awaitable<void> CloseMidMessage(std::uint16_t code, const std::string& reason) {
    const std::string frame = MaskedCloseFrame(code, reason.substr(0, 123));
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), kAwait);
    if (!ec) ArmClose(opts_.close_wait);
    while (read_ == ReadStage::kPending) {
      bell_.expires_at(asio::steady_timer::time_point::max());
      co_await bell_.async_wait(kAwait);
    }
    Drop();
  }

  // Whether `fd` is writable (or failed) now; poll applies the unsent-data mark as a wait would.
  static bool WritableNow(NativeSocket fd) {
    pollfd p{fd, POLLOUT, 0};
#if defined(_WIN32)
    return ::WSAPoll(&p, 1, 0) > 0 && p.revents != 0;
#else
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
#endif
  }

  static std::string MaskedCloseFrame(std::uint16_t code, const std::string& reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
    std::random_device rd;
    const std::uint32_t key = rd();
    std::string frame;
    frame += static_cast<char>(0x88);                   // FIN, close
    frame += static_cast<char>(0x80 | payload.size());  // masked, at most 125 bytes
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((key >> (8 * i)) & 0xff);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ frame[2 + i % 4]);
    return frame;
  }

  // Every close frame, ours or one the WebSocket layer sends by itself (echoing the server's, or
  // failing the connection on a protocol error), is bounded the same way: written within
  // `close_write`, then the server's close awaited up to `close_wait`, then the TCP connection
  // dropped.
  void OnWriteStart(std::size_t size) {
    if (stage_ == Stage::kOpening || ws_.is_open()) return;  // the handshake, or a message
    if (stage_ == Stage::kOpen) BeginClosing();
    if (stage_ == Stage::kClosing) {
      stage_ = Stage::kCloseWriting;
      close_left_ = size;
    }
  }
  void OnWriteDone(std::size_t n) {
    if (stage_ != Stage::kCloseWriting || close_left_ == 0) return;
    close_left_ -= std::min(n, close_left_);
    if (close_left_ == 0) ArmClose(opts_.close_wait);
  }
  void BeginClosing() {
    stage_ = Stage::kClosing;
    ArmClose(opts_.close_write);
  }
  void ArmClose(base::Duration limit) {
    // Re-arming aborts the earlier wait.
    close_timer_.expires_after(limit);
    close_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Drop();
    });
  }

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

  DialOptions opts_;
  std::shared_ptr<TapState> tap_;
  Ws ws_;
  asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> write_due_;  // of the write in progress
  bool write_timed_out_ = false;

  // Where the connection is in its life; a close frame, once due, is bounded by the close limits.
  enum class Stage {
    kOpening,       // the opening handshake
    kOpen,          // messages flow
    kClosing,       // a close frame is due
    kCloseWriting,  // its write has begun
  };
  Stage stage_ = Stage::kOpening;
  std::size_t close_left_ = 0;  // bytes of the close frame not yet written
  asio::steady_timer close_timer_;

  // The read in progress, into `scratch_`; `bell_` wakes the reader when it ends or when the
  // frame watch refuses a message.
  asio::steady_timer bell_;
  std::vector<char> scratch_;
  enum class ReadStage {
    kIdle,     // no read out, nothing waiting
    kPending,  // a read is out
    kDone,     // it ended; its result waits in read_ec_, read_n_ and scratch_
  };
  ReadStage read_ = ReadStage::kIdle;
  boost::system::error_code read_ec_;
  std::size_t read_n_ = 0;
  bool interrupted_ = false;
};

// The upgrade request on an open transport; a refusal reports the HTTP status.
asio::awaitable<DialResult> Upgrade(const base::Context& ctx, std::shared_ptr<WsConnImpl> conn,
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
  conn->Opened();
  co_return DialResult{conn, base::Error()};
}

}  // namespace net::detail

namespace net {

boost::asio::awaitable<DialResult> DialWebSocket(const base::Context& ctx, const std::string& url,
                                                 const Headers& headers, const DialOptions& opts) {
  auto ep = detail::ParseEndpoint(url, "ws", "wss");
  if (!ep) co_return DialResult{nullptr, base::Error::Wrap(url + ": ", ep.error())};
  auto conn = std::make_shared<detail::WsConnImpl>(
      opts, detail::MakeTransport(co_await boost::asio::this_coro::executor, *ep));
  if (auto err = co_await conn->transport().Open(ctx, *ep, opts.transport)) {
    co_return DialResult{nullptr, err};
  }
  co_return co_await detail::Upgrade(ctx, conn, *ep, headers);
}

}  // namespace net
