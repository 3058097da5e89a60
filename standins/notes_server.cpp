/*
 * Answers HTTP and WebSocket clients on one port, recording each request it can parse and the
 * messages it keeps. AcceptLoop starts a Session for each socket; Session checks the token, then
 * whether the request is an upgrade, then the refusal setting, and reads messages until the
 * connection ends. Sending runs beside it: Send and Close put work on the current connection, and
 * Flush starts a Writer that drains it. The owner's callbacks run inside Session, and the state in
 * Impl has no lock, so calls belong on the event loop's thread.
 */
#include "standins/notes_server.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "standins/loopback.hpp"

namespace standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Named apart from the other stand-ins' tokens: they are compiled together in one unit.
constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Session stores names in lower case, so the name asked for must be lower case too; of repeated
// headers the first is returned.
std::optional<std::string> NotesConnection::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> NotesConnection::texts() const {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.text) out.push_back(m.data);
  }
  return out;
}

// Counts the stored ones: with the owner's keep_binary off, Session stores none.
std::size_t NotesConnection::binary_count() const {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.text ? 0 : 1;
  return n;
}

struct NotesServer::Impl : std::enable_shared_from_this<Impl> {
  struct Live {
    explicit Live(tcp::socket s) : ws(std::move(s)) {}
    std::shared_ptr<NotesConnection> rec;
    websocket::stream<tcp::socket> ws;
    std::deque<Received> outbox;
    bool open = false;  // the handshake is done
    bool writing = false;
    std::optional<websocket::close_reason> close;  // to send once the outbox is empty
  };

  Impl(const asio::any_io_executor& ex, std::string host)
      : ex(ex), acceptor(ex), host(std::move(host)) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::string host;
  // Null once the NotesServer is gone; sessions can outlast it, so they test it before each
  // callback.
  NotesServer* owner = nullptr;
  int refuse_status = 0;
  std::string refuse_body;
  int stats_status = 404;
  std::string stats_body;
  std::string token;
  std::vector<std::shared_ptr<NotesConnection>> conns;
  // Weak, so that an ended session frees its socket; CloseAll uses it to reach connections older
  // than current.
  std::vector<std::weak_ptr<Live>> lives;
  std::shared_ptr<Live> current;
  std::size_t accepted = 0;

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTupleAwait);
      if (ec) co_return;
      asio::co_spawn(ex, Session(std::move(sock)), asio::detached);
    }
  }

  // Borrows the caller's socket, so it must be awaited before that goes away. One socket serves
  // one request: the response says so with keep_alive(false), and the shutdown marks its end.
  static asio::awaitable<void> Answer(tcp::socket& sock, unsigned version, int status,
                                      std::string body, const char* type) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(sock, res, kTupleAwait);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, kTupleAwait);
    if (ec) co_return;
    auto rec = std::make_shared<NotesConnection>();
    rec->target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec->headers.emplace_back(std::move(name), std::string(f.value()));
    }
    // Recorded before the checks, so connections() lists refused and plain requests as well.
    conns.push_back(rec);
    // A missing header compares unequal as well, so it gets the 401 too.
    if (!token.empty() && rec->header("authorization") != "Bearer " + token) {
      rec->ended = true;
      co_await Answer(sock, req.version(), 401, "unauthorized\n", "text/plain");
      co_return;
    }
    if (!websocket::is_upgrade(req)) {
      rec->ended = true;
      co_await Answer(sock, req.version(), stats_status, stats_body, "application/json");
      co_return;
    }
    // Comes after the upgrade test, so plain requests still get the stats answer while upgrades
    // are refused.
    if (refuse_status != 0) {
      rec->ended = true;
      co_await Answer(sock, req.version(), refuse_status, refuse_body, "text/plain");
      co_return;
    }
    auto live = std::make_shared<Live>(std::move(sock));
    live->rec = rec;
    live->ws.read_message_max(64 << 20);
    // Upgraded and current from the handshake on: the client can be done with it, and a test look
    // at the connection or send its first message, before this side has resumed. What is sent
    // meanwhile waits for the handshake.
    rec->upgraded = true;
    current = live;
    auto [aec] = co_await live->ws.async_accept(req, kTupleAwait);
    if (aec) {
      rec->upgraded = false;
      rec->ended = true;
      // A newer connection may have become current during the handshake; that one must stay.
      if (current == live) current.reset();
      co_return;
    }
    ++accepted;
    // Flush does nothing until open is set, so this comes before the call that sends what was
    // queued meanwhile.
    live->open = true;
    lives.push_back(live);
    Flush(live);
    if (owner && owner->on_connect) owner->on_connect(*rec);
    for (;;) {
      beast::flat_buffer msg;
      auto [rec_ec, bytes] = co_await live->ws.async_read(msg, kTupleAwait);
      if (rec_ec) {
        rec->reset = rec_ec == asio::error::connection_reset;
        if (rec_ec == websocket::error::closed) {
          rec->close_code = static_cast<std::uint16_t>(live->ws.reason().code);
          rec->close_reason =
              std::string(live->ws.reason().reason.data(), live->ws.reason().reason.size());
        }
        break;
      }
      Received m{live->ws.got_text(), beast::buffers_to_string(msg.data())};
      // The callback sees binary messages even when they are not kept, and runs before the message
      // is stored.
      if (owner && owner->on_message) owner->on_message(*rec, m);
      if (m.text || !owner || owner->keep_binary) rec->messages.push_back(std::move(m));
    }
    rec->ended = true;
    // Done before on_end, so a Send from that callback cannot land in this ended connection's
    // outbox.
    if (current == live) current.reset();
    if (owner && owner->on_end) owner->on_end(*rec);
  }

  void Send(Received m) {
    if (!current) return;
    current->outbox.push_back(std::move(m));
    Flush(current);
  }

  // Messages already queued go out first; a second call before then replaces the reason.
  void Close(websocket::close_reason cr) {
    if (!current) return;
    current->close = std::move(cr);
    Flush(current);
  }

  // Beast allows one write at a time on a stream, so writing admits a single Writer. It is set
  // here rather than in the coroutine, so two calls in a row cannot start two.
  void Flush(const std::shared_ptr<Live>& l) {
    if (!l->open || l->writing) return;
    l->writing = true;
    asio::co_spawn(ex, Writer(l), asio::detached);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Live> l) {
    // Tested again after each write, so messages queued meanwhile go out through this same Writer.
    while (!l->outbox.empty()) {
      Received m = std::move(l->outbox.front());
      l->outbox.pop_front();
      l->ws.text(m.text);
      auto [ec, n] = co_await l->ws.async_write(asio::buffer(m.data), kTupleAwait);
      if (ec) break;
    }
    if (l->close) {
      // The session's reader sees the client's answer and ends the connection.
      const websocket::close_reason cr = *l->close;
      l->close.reset();
      (void)co_await l->ws.async_close(cr, kTupleAwait);
    }
    l->writing = false;
  }

  void CloseAll() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : lives) {
      if (auto l = w.lock()) beast::get_lowest_layer(l->ws).close(ignored);
    }
    current.reset();
  }
};

NotesServer::NotesServer(const asio::any_io_executor& ex, std::uint16_t port, std::string host)
    : impl_(std::make_shared<Impl>(ex, std::move(host))) {
  impl_->owner = this;
  // make_address takes only a numeric address and throws on a name such as localhost.
  const tcp::endpoint ep(asio::ip::make_address(impl_->host), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(ex, impl_->AcceptLoop(), asio::detached);
}

NotesServer::~NotesServer() {
  // Cleared first: the sessions that Stop ends resume later and must not call into a destroyed
  // object.
  impl_->owner = nullptr;
  Stop();
}

std::uint16_t NotesServer::port() const {
  return LocalPort(impl_->acceptor);
}

std::string NotesServer::url() const {
  return "ws://" + impl_->host + ":" + std::to_string(port());
}

// Status 0 turns refusing off again.
void NotesServer::Refuse(int status, std::string body) {
  impl_->refuse_status = status;
  impl_->refuse_body = std::move(body);
}

void NotesServer::SetStats(int status, std::string body) {
  impl_->stats_status = status;
  impl_->stats_body = std::move(body);
}

void NotesServer::RequireToken(std::string token) {
  impl_->token = std::move(token);
}

void NotesServer::SendText(std::string text) {
  impl_->Send(Received{true, std::move(text)});
}

void NotesServer::SendBinary(std::string bytes) {
  impl_->Send(Received{false, std::move(bytes)});
}

void NotesServer::Close(std::uint16_t code, std::string reason) {
  impl_->Close(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
}

// Leaves current set: Session clears it when its read fails, so until then Send still queues here.
void NotesServer::Drop() {
  if (!impl_->current) return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->current->ws).close(ignored);
}

const std::vector<std::shared_ptr<NotesConnection>>& NotesServer::connections() const {
  return impl_->conns;
}

// Searches from the newest back, and returns a connection that has ended too.
std::shared_ptr<NotesConnection> NotesServer::last() const {
  for (auto it = impl_->conns.rbegin(); it != impl_->conns.rend(); ++it) {
    if ((*it)->upgraded) return *it;
  }
  return nullptr;
}

std::size_t NotesServer::accepted() const {
  return impl_->accepted;
}

void NotesServer::Stop() {
  impl_->CloseAll();
}

}  // namespace standins
