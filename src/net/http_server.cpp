#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/optional.hpp>

#include "base/ip.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "net/shared.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a closing connection keeps discarding what the client still sends (see Linger).
constexpr auto kLinger = 500ms;
// How long a WebSocket that has sent its close frame waits for the client to close in turn.
constexpr auto kCloseWait = 5s;

// The transport under a server WebSocket. Only its closing differs from a plain TCP stream's.
class WsTransport : public beast::tcp_stream {
 public:
  using beast::tcp_stream::tcp_stream;
};

// After its close frame (an answer to the client's, or a refusal such as 1009 for a message too
// big) the server stops sending and discards what still arrives until the client closes its side
// or the close wait passes, then closes. Closing with unread bytes would make the kernel reset the
// connection, destroying the close frame before the client has read it: a client still sending a
// long message in fragments would see the connection fail instead of the refusal.
class DiscardUntilClosed {
 public:
  explicit DiscardUntilClosed(WsTransport& s)
      : s_(s), buf_(std::make_unique<std::array<char, 4096>>()) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    if (!started_) {
      started_ = true;
      boost::system::error_code ignored;
      s_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      s_.expires_after(kCloseWait);
    } else if (ec) {
      // The client's end, a failure, or the close wait (which closes the socket itself).
      boost::system::error_code ignored;
      s_.socket().close(ignored);
      self.complete({});
      return;
    }
    s_.async_read_some(asio::buffer(*buf_), std::move(self));
  }

 private:
  WsTransport& s_;
  std::unique_ptr<std::array<char, 4096>> buf_;
  bool started_ = false;
};

// Found by the WebSocket layer for its closing handshake, in place of the plain stream's, which
// gives up after the first bytes it reads.
template <class Handler>
void async_teardown(beast::role_type, WsTransport& s, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(DiscardUntilClosed(s), handler, s);
}

class Conn;

struct ServerState {
  explicit ServerState(const asio::any_io_executor& ex) : acceptor(ex) {}

  void Close();

  tcp::acceptor acceptor;
  ServeLimits limits;
  // Every exchange's context is a child, so closing the server ends them all.
  base::Context ctx;
  bool closed = false;
  std::uint64_t next_id = 0;
  // Every open connection, upgraded ones included; each removes itself when destroyed.
  std::map<std::uint64_t, Conn*> conns;
};

// One accepted connection. HTTP runs on the WebSocket's next layer, so an upgrade moves nothing
// and Close finds the socket at any point of the connection's life.
class Conn {
 public:
  Conn(std::shared_ptr<ServerState> server, tcp::socket sock)
      : server_(std::move(server)), ws_(std::move(sock)), id_(++server_->next_id) {
    server_->conns.emplace(id_, this);
  }
  ~Conn() { server_->conns.erase(id_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::shared_ptr<ServerState>& server() const { return server_; }
  websocket::stream<WsTransport>& ws() { return ws_; }
  beast::tcp_stream& stream() { return ws_.next_layer(); }
  tcp::socket& socket() { return ws_.next_layer().socket(); }
  // Bytes read past the current request's header: its body or the next request.
  beast::flat_buffer& buffer() { return buffer_; }

  // Pending operations fail at once.
  void Shut() { ws_.next_layer().close(); }

 private:
  std::shared_ptr<ServerState> server_;
  websocket::stream<WsTransport> ws_;
  beast::flat_buffer buffer_;
  std::uint64_t id_;
};

void ServerState::Close() {
  if (closed) return;
  closed = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (auto& [id, conn] : conns) conn->Shut();
  ctx.Cancel();
}

// Writes an answer within the server's answer timeout: a client that does not read loses its
// connection rather than holding it (and a descriptor) for ever.
template <class Message>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteAnswer(Conn& conn,
                                                                                Message& m) {
  conn.stream().expires_after(conn.server()->limits.answer_timeout);
  auto result = co_await http::async_write(conn.stream(), m, kAwait);
  conn.stream().expires_never();
  co_return result;
}

// Closing a socket with unread bytes makes the kernel reset the connection, which can destroy
// the answer before the client has read it. So stop sending, and discard what still arrives
// until the client closes or a moment has passed.
asio::awaitable<void> Linger(Conn& conn) {
  boost::system::error_code ec;
  conn.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    conn.stream().expires_after(kLinger);
    std::array<char, 4096> scratch;
    for (;;) {
      auto [rec, n] = co_await conn.stream().async_read_some(asio::buffer(scratch), kAwait);
      if (rec) break;
    }
  }
  conn.Shut();
}

class ServerWsImpl final : public ServerWs {
 public:
  explicit ServerWsImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~ServerWsImpl() override { Drop(); }

  asio::awaitable<ReadResult> Read() override {
    // The connection outlives this object while a read waits.
    auto conn = conn_;
    beast::flat_buffer buf;
    auto [ec, n] = co_await conn->ws().async_read(buf, kAwait);
    if (ec) {
      ReadResult out;
      if (ec == websocket::error::message_too_big) out.end = ReadEnd::kTooBig;
      out.clean = ec == websocket::error::closed;
      out.err = base::Errorf("read: {}", ec.message());
      co_return out;
    }
    const auto kind = conn->ws().got_text() ? MessageKind::kText : MessageKind::kBinary;
    co_return ReadResult{Message{kind, beast::buffers_to_string(buf.data())}, ReadEnd::kClosed,
                         false, base::Error()};
  }

  void Drop() override { conn_->Shut(); }

 private:
  std::shared_ptr<Conn> conn_;
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Conn> conn, http::request_parser<http::buffer_body>& parser)
      : conn_(std::move(conn)), parser_(parser), ctx_(conn_->server()->ctx.Child()) {
    const auto& req = parser_.get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    for (const auto& f : req) {
      request_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    keep_alive_ = req.keep_alive();
    if (parser_.is_done()) Watch();
  }
  ~ExchangeImpl() override { End(); }

  const Request& request() const override { return request_; }
  const base::Context& ctx() const override { return ctx_; }

  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t max) override {
    if (upgraded_) co_return base::Error::New("read body: the connection was upgraded");
    std::string out;
    const auto ec = co_await detail::ReadGrowing(
        out, max, [this](char* data, std::size_t size) { return ReadSomeBody(data, size); },
        [this] { return parser_.is_done(); });
    if (ec) {
      keep_alive_ = false;
      if (ec == http::error::partial_message) {
        co_return base::Error::Wrap("read body: ", base::ErrUnexpectedEOF());
      }
      co_return base::Errorf("read body: {}", ec.message());
    }
    if (parser_.is_done() && !answered_ && !watch_) Watch();
    co_return out;
  }

  asio::awaitable<void> Respond(Response r) override {
    if (answered_) co_return;
    answered_ = true;
    // Beast refuses codes above 999; a code out of range is our own bug, not the client's.
    const int status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    http::response<http::string_body> res;
    res.version(parser_.get().version());
    res.result(static_cast<unsigned>(status));
    for (auto& [name, value] : r.headers) res.insert(name, value);
    // A body left unread would be taken for the next request.
    keep_alive_ = keep_alive_ && parser_.is_done() && res.keep_alive();
    // These answers carry no body and no length (RFC 9110 8.6).
    if (status >= 200 && status != 204 && status != 304) {
      res.body() = std::move(r.body);
      res.prepare_payload();
    }
    res.keep_alive(keep_alive_);
    auto [ec, n] = co_await WriteAnswer(*conn_, res);
    if (ec) keep_alive_ = false;
  }

  asio::awaitable<base::Result<std::unique_ptr<ServerWs>>> Upgrade(
      const Headers& headers, std::size_t read_limit) override {
    if (answered_)
      co_return base::Error::New("websocket upgrade: the request was already answered");
    answered_ = true;
    keep_alive_ = false;
    // From here the WebSocket reads the socket; a close it sees is its own business.
    Unwatch();
    auto conn = conn_;
    auto& ws = conn->ws();
    // Applied to Beast's refusals as well as to the 101.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
      for (const auto& h : headers) res.erase(h.first);
      for (const auto& [name, value] : headers) res.insert(name, value);
    }));
    // A connection may stay silent as long as it likes, but a closing handshake the client never
    // finishes must not hold the reader forever.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    // The 101 is an answer like any other.
    timeouts.handshake_timeout = conn->server()->limits.answer_timeout;
    ws.set_option(timeouts);
    ws.read_message_max(read_limit);
    auto [ec] = co_await ws.async_accept(parser_.get(), kAwait);
    if (ec) co_return base::Errorf("websocket upgrade: {}", ec.message());
    upgraded_ = true;
    co_return std::unique_ptr<ServerWs>(std::make_unique<ServerWsImpl>(conn));
  }

  // The handler has returned: what it left running for this request stops.
  void End() {
    Unwatch();
    ctx_.Cancel();
  }

  bool answered() const { return answered_; }
  bool upgraded() const { return upgraded_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  // Reads body bytes into `data`, at most `size` of them.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSomeBody(
      char* data, std::size_t size) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    auto [ec, n] =
        co_await http::async_read_some(conn_->stream(), conn_->buffer(), parser_, kAwait);
    // A full buffer is what we asked for.
    if (ec == http::error::need_buffer) ec = {};
    co_return std::pair{ec, size - body.size};
  }

  // Only once the body has been read is the socket quiet: then readable with nothing to read means
  // the client has gone. Data means a pipelined request; we cannot tell more and stop watching.
  void Watch() {
    if (conn_->buffer().size() > 0) return;
    watch_ = std::make_shared<bool>(true);
    conn_->socket().async_wait(tcp::socket::wait_read, [conn = conn_, live = watch_,
                                                        ctx = ctx_](boost::system::error_code ec) {
      if (ec || !*live) return;
      *live = false;
      boost::system::error_code aec;
      if (conn->socket().available(aec) == 0 || aec) ctx.Cancel();
    });
  }

  void Unwatch() {
    if (!watch_ || !*watch_) return;
    *watch_ = false;
    boost::system::error_code ignored;
    conn_->socket().cancel(ignored);
  }

  std::shared_ptr<Conn> conn_;
  http::request_parser<http::buffer_body>& parser_;
  Request request_;
  base::Context ctx_;
  bool answered_ = false;
  bool upgraded_ = false;
  bool keep_alive_ = false;
  std::shared_ptr<bool> watch_;  // set while the watch is pending
};

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A client that sent something other than HTTP hears so before we hang up.
asio::awaitable<void> Refuse(Conn& conn, const boost::system::error_code& ec) {
  const auto status = ec == http::error::header_limit
                          ? http::status::request_header_fields_too_large
                          : http::status::bad_request;
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  co_await WriteAnswer(conn, res);
  co_await Linger(conn);
}

asio::awaitable<void> Session(std::shared_ptr<Conn> conn,
                              std::shared_ptr<const HttpServer::Handler> handler,
                              base::Duration header_timeout) {
  boost::system::error_code ignored;
  conn->socket().set_option(tcp::no_delay(true), ignored);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // Handlers read the body through limits of their own.
    parser.body_limit(boost::none);
    // Also bounds the idle wait between requests on a kept-alive connection.
    conn->stream().expires_after(header_timeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream(), conn->buffer(), parser, kAwait);
    conn->stream().expires_never();
    if (ec) {
      if (IsParseError(ec) && !conn->server()->closed) co_await Refuse(*conn, ec);
      co_return;
    }
    bool keep_alive = false;
    {
      ExchangeImpl ex(conn, parser);
      co_await (*handler)(ex);
      ex.End();
      if (ex.upgraded()) co_return;
      if (!ex.answered() && !conn->server()->closed) {
        Response unanswered{500, {}, {}};
        co_await ex.Respond(std::move(unanswered));
      }
      keep_alive = ex.keep_alive();
    }
    if (conn->server()->closed) co_return;
    if (!keep_alive) {
      co_await Linger(*conn);
      co_return;
    }
  }
}

// Failures that pass once descriptors or memory are free again.
bool IsTransient(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// A connection over the limit hears why, if its buffer takes the answer now, and is closed: it
// never waits for anything.
void TurnAway(tcp::socket& sock) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  sock.write_some(asio::buffer(kBusy), ignored);
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

asio::awaitable<base::Error> ServeLoop(std::shared_ptr<ServerState> state,
                                       std::shared_ptr<const HttpServer::Handler> handler,
                                       base::Duration header_timeout) {
  base::Duration pause{};
  while (!state->closed) {
    auto [ec, sock] = co_await state->acceptor.async_accept(kAwait);
    if (state->closed) break;
    if (ec) {
      if (!IsTransient(ec)) co_return base::Errorf("accept: {}", ec.message());
      pause = std::clamp<base::Duration>(pause * 2, 5ms, 1s);
      co_await base::Sleep(state->ctx, pause);
      continue;
    }
    pause = {};
    if (state->conns.size() >= state->limits.max_connections) {
      TurnAway(sock);
      continue;
    }
    auto conn = std::make_shared<Conn>(state, std::move(sock));
    base::Spawn(state->acceptor.get_executor(), Session(std::move(conn), handler, header_timeout));
  }
  co_return base::Error();
}

class ServerImpl final : public HttpServer {
 public:
  ServerImpl(std::shared_ptr<ServerState> state, std::string host, std::uint16_t port)
      : state_(std::move(state)), host_(std::move(host)), port_(port) {}
  ~ServerImpl() override { state_->Close(); }

  std::string host() const override { return host_; }
  std::uint16_t port() const override { return port_; }

  asio::awaitable<base::Error> Serve(Handler handler, base::Duration header_timeout,
                                     ServeLimits limits) override {
    state_->limits = limits;
    // The loop holds the shared state only, so this object may go while it runs.
    return ServeLoop(state_, std::make_shared<const Handler>(std::move(handler)), header_timeout);
  }

  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<ServerState> state_;
  std::string host_;
  std::uint16_t port_;
};

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const asio::any_io_executor& ex,
                                                             const std::string& host,
                                                             const std::string& port) {
  const auto addr = base::ParseIp(host);
  if (!addr) return base::Errorf("listen: invalid IP address {}", base::Quote(host));
  const auto num = ParsePort(port);
  if (!num) return base::Errorf("listen: invalid port {}", base::Quote(port));
  const tcp::endpoint ep(*addr, *num);
  boost::system::error_code ec;
  auto state = std::make_shared<ServerState>(ex);
  auto& acceptor = state->acceptor;
  if (acceptor.open(ep.protocol(), ec); ec) return base::Errorf("socket: {}", ec.message());
#if defined(_WIN32)
  // Windows binds past TIME_WAIT by itself, and there SO_REUSEADDR would let another program bind
  // the same port beside us and take the app's requests, token and all: exclusive use instead.
  using exclusive_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (acceptor.set_option(exclusive_use(true), ec); ec) {
    return base::Errorf("setsockopt: {}", ec.message());
  }
#else
  // A restart may bind while connections of the last run sit in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return base::Errorf("setsockopt: {}", ec.message());
  }
#endif
  if (acceptor.bind(ep, ec); ec) return base::Errorf("bind: {}", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Errorf("listen: {}", ec.message());
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return base::Errorf("getsockname: {}", ec.message());
  return std::unique_ptr<HttpServer>(
      std::make_unique<ServerImpl>(std::move(state), local.address().to_string(), local.port()));
}

}  // namespace net
