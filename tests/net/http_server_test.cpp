/*
 * Runs net::HttpServer on loopback sockets and checks what clients and handlers see of requests,
 * limits, timeouts, upgrades and shutdown. Server, handlers and clients are coroutines on the
 * fixture's one io_context, which advances while a helper such as Await or RunUntil pumps it; that
 * is why handlers and tests share plain variables without locks. A test calls Start with a
 * handler, talks to it through support::Call, RawClient, RawWs or net::DialWebSocket, and waits
 * for a condition before it checks the shared state. TearDown then closes the server and lets
 * Serve and the handlers finish before the fixture goes.
 */
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "base/sync.hpp"
#include "support/descriptors.hpp"
#include "support/pattern.hpp"
#include "support/http_call.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Failures come back as the first element of a tuple instead of being thrown, so the clients below
// can return them and a test can expect a particular one.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A string of `n` bytes that shows where a cut fell.
using support::Pattern;

// A client that writes raw bytes and reads answers one by one: for keep-alive, pipelining,
// silence and disappearing.
struct RawClient {
  explicit RawClient(asio::io_context& io) : sock(io) {}

  asio::awaitable<error_code> Connect(std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await sock.async_connect(ep, kAwait);
    co_return ec;
  }
  // `bytes` is taken by value because asio::buffer only points at it: the coroutine's own copy has
  // to last until the write is done.
  asio::awaitable<error_code> Send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), kAwait);
    co_return ec;
  }
  // The next answer; its status is 0 when none came.
  asio::awaitable<http::response<http::string_body>> Answer() {
    http::response<http::string_body> res;
    // One read may bring in more than one answer. The surplus stays in the member `buf` for the
    // next call, which pipelined requests depend on; a local buffer would lose it.
    auto [ec, n] = co_await http::async_read(sock, buf, res, kAwait);
    if (ec) res.result(0);
    co_return res;
  }
  // How the server's side ended: eof when it closed.
  asio::awaitable<error_code> End() {
    // Bytes that still arrive are thrown away, so this returns only once a read fails. It reads
    // the socket directly and does not see what Answer has left in `buf`.
    char c;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(&c, 1), kAwait);
      if (ec) co_return ec;
    }
  }

  tcp::socket sock;
  beast::flat_buffer buf;
};

// `extra` lands directly before the blank line that ends the head, so it must consist of whole
// header lines, each with its own \r\n.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Does nothing when a test has reset the server or never obtained one. Otherwise Serve has to
  // return before the members are destroyed, since its coroutine works on the server object. The
  // polling below stops as soon as no handler is ready, and after 1000 rounds at the latest.
  void TearDown() override {
    if (!server) return;
    server->Close();
    EXPECT_TRUE(support::RunUntil(io, [&] { return serve_result->has_value(); }));
    // Handlers finish on the failures the close causes; let them before the fixture goes.
    for (int i = 0; i < 1000 && io.poll() > 0; ++i) {
    }
  }

  // Listens on 127.0.0.1 and serves `handler`.
  void Start(net::HttpServer::Handler handler, base::Duration header_timeout = 10s,
             net::ServeLimits limits = {}) {
    // Port 0 lets the system choose a free one, so tests can run side by side; server->port()
    // tells which it was.
    auto s = net::HttpServer::Listen(io.get_executor(), "127.0.0.1", "0");
    // A failed ASSERT would only return from Start and let the test run on with a null server; the
    // exception ends the whole test.
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    serve_result = Spawn(server->Serve(std::move(handler), header_timeout, limits));
  }

  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> task) {
    return support::Spawn(io, std::move(task));
  }
  template <class T>
  T Await(asio::awaitable<T> task) {
    return support::Await(io, std::move(task));
  }
  void Await(asio::awaitable<void> task) { support::Await(io, std::move(task)); }

  // Needs a server, and an IPv4 one. It still works after Close, as the port stays readable until
  // the server is reset.
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + target;
  }

  // Declared first and so destroyed last, after the server whose sockets run on it.
  asio::io_context io;
  // Whoever sets this must set serve_result as well: TearDown dereferences the latter whenever a
  // server is present.
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<std::optional<base::Error>> serve_result;
};

// Answers with the target as the body.
asio::awaitable<void> Echo(net::Exchange& ex) {
  net::Response r;
  r.body = ex.request().target;
  co_await ex.Respond(std::move(r));
}

TEST_F(HttpServerTest, RequestsReachTheHandler) {
  // The handler fills this before it answers, so once Call has returned it holds the request of
  // the current row.
  net::Request seen;
  Start([&](net::Exchange& ex) -> asio::awaitable<void> {
    seen = ex.request();
    net::Response r;
    r.status = 201;
    r.headers = {{"X-Seen", ex.request().header("x-probe").value_or("none")}};
    r.body = ex.request().method + " " + ex.request().target;
    co_await ex.Respond(std::move(r));
  });
  EXPECT_EQ(server->host(), "127.0.0.1");
  EXPECT_NE(server->port(), 0);
  struct Row {
    std::string method, target;
  };
  // Targets must arrive as sent: the query stays attached and %2F is not decoded.
  const Row rows[] = {
      {"GET", "/v1/status"},
      {"PUT", "/v1/settings?x=1&y=%2F"},
      {"POST", "/v1/start"},
      {"OPTIONS", "/any/path"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    const net::Headers headers = {{"X-Probe", "p-" + r.method}};
    auto reply = support::Call(io, r.method, Url(r.target), headers, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, r.method + " " + r.target);
    EXPECT_EQ(reply->header("X-Seen"), "p-" + r.method);
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
    EXPECT_EQ(seen.method, r.method);
    EXPECT_EQ(seen.target, r.target);
    // The headers are compared as a complete list, so an added, missing, renamed or reordered one
    // fails. The empty body gives the methods other than GET a Content-Length of 0, at the end.
    net::Headers want = {
        {"Host", "127.0.0.1:" + std::to_string(server->port())},
        {"X-Probe", "p-" + r.method},
        {"Connection", "close"},
    };
    if (r.method != "GET") want.emplace_back("Content-Length", "0");
    EXPECT_EQ(seen.headers, want);
  }
}

TEST_F(HttpServerTest, AnUnansweredRequestGets500) {
  // The handler returns without calling Respond, so the server has to supply an answer itself;
  // otherwise the client would wait in vain.
  Start([](net::Exchange&) -> asio::awaitable<void> { co_return; });
  auto reply = support::Call(io, "GET", Url("/"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
}

TEST_F(HttpServerTest, ReadBodyStopsAtItsLimit) {
  // A kept-alive connection would outlast the test's wait for its end.
  Start(
      [](net::Exchange& ex) -> asio::awaitable<void> {
        // The limit travels in a request header, so one handler serves all rows. The later /again
        // request carries no X-Max and no body, and reads nothing.
        const auto max = std::stoul(ex.request().header("X-Max").value_or("0"));
        auto body = co_await ex.ReadBody(max);
        net::Response r;
        r.body = body ? *body : "error: " + body.error().message();
        co_await ex.Respond(std::move(r));
      },
      60s);
  const std::string big = Pattern(3 << 20);
  struct Row {
    std::string name;
    std::string body;
    std::size_t max;
    bool want_close;
  };
  // Too long a body is cut, not refused: "hello world" with a limit of 5 yields "hello" and status
  // 200. The connection must then close, because the unread rest would stand where the next
  // request should begin. At exactly 5 of 5 bytes nothing is left over and the connection stays
  // usable.
  const Row rows[] = {
      {"under", "hello", 100, false},         {"exact", "hello", 5, false},
      {"over", "hello world", 5, true},       {"none allowed", "hello", 0, true},
      {"megabytes over", big, 1 << 20, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawClient c(io);
    ASSERT_FALSE(Await(c.Connect(server->port())));
    const auto head = fmt::format(
        "POST /body HTTP/1.1\r\nHost: x\r\nX-Max: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        r.max, r.body.size());
    // The entire request is written before the answer is read. A server that reset the connection
    // on reaching the limit would fail the 3 MiB row, either here or by losing the answer.
    ASSERT_FALSE(Await(c.Send(head + r.body)));
    auto res = Await(c.Answer());
    EXPECT_EQ(res.result_int(), 200);
    // Compared as a whole: a failure must not print megabytes.
    EXPECT_EQ(res.body().size(), std::min(r.body.size(), r.max));
    EXPECT_TRUE(res.body() == r.body.substr(0, r.max));
    if (r.want_close) {
      EXPECT_EQ(res[http::field::connection], "close");
      EXPECT_EQ(Await(c.End()), asio::error::eof);
    } else {
      // HTTP/1.1 keeps connections open by default, so no Connection header is expected. The
      // second request shows that the body was consumed to its last byte.
      EXPECT_EQ(res[http::field::connection], "");
      ASSERT_FALSE(Await(c.Send(Get("/again"))));
      EXPECT_EQ(Await(c.Answer()).result_int(), 200);
    }
  }
}

TEST_F(HttpServerTest, KeptAliveConnectionServesRequestsInTurn) {
  Start(Echo);
  RawClient c(io);
  ASSERT_FALSE(Await(c.Connect(server->port())));
  ASSERT_FALSE(Await(c.Send(Get("/one"))));
  EXPECT_EQ(Await(c.Answer()).body(), "/one");
  // Pipelined: both requests in one write.
  ASSERT_FALSE(Await(c.Send(Get("/two") + Get("/three"))));
  // Answers must come in the order of the requests, even when the second request was already in
  // the server's buffer while it handled the first.
  EXPECT_EQ(Await(c.Answer()).body(), "/two");
  EXPECT_EQ(Await(c.Answer()).body(), "/three");
  // The client asks for the close here; the server must still answer in full, say so in its own
  // Connection header, and only then end the connection.
  ASSERT_FALSE(Await(c.Send(Get("/last", "Connection: close\r\n"))));
  auto last = Await(c.Answer());
  EXPECT_EQ(last.body(), "/last");
  EXPECT_EQ(last[http::field::connection], "close");
  EXPECT_EQ(Await(c.End()), asio::error::eof);
}

TEST_F(HttpServerTest, HeaderTimeoutClosesTheConnection) {
  Start(Echo, 200ms);
  struct Row {
    std::string name;
    std::string send;
    bool answered;
  };
  // The second row lacks the blank line that would end its head, so sending some bytes must not
  // hold off the timeout. The third shows that the wait for a next request is limited too.
  const Row rows[] = {
      {"silent", "", false},
      {"header unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"idle after a request", Get("/"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Before the server can have started its clock.
    const auto from = std::chrono::steady_clock::now();
    RawClient c(io);
    ASSERT_FALSE(Await(c.Connect(server->port())));
    ASSERT_FALSE(Await(c.Send(r.send)));
    if (r.answered) {
      EXPECT_EQ(Await(c.Answer()).result_int(), 200);
    }
    EXPECT_EQ(Await(c.End()), asio::error::eof);
    // Only the lower bound is checked: closing sooner than the 200ms would cut off slow clients,
    // while a busy machine may well close later.
    EXPECT_GE(std::chrono::steady_clock::now() - from, 200ms);
  }
}

TEST_F(HttpServerTest, GarbageGetsBadRequest) {
  Start(Echo);
  RawClient c(io);
  ASSERT_FALSE(Await(c.Connect(server->port())));
  // The line has no HTTP version, so it fails in the parser. Had it reached Echo, the body would
  // be "THERE" instead of the server's own text.
  ASSERT_FALSE(Await(c.Send("HELLO THERE\r\n\r\n")));
  auto res = Await(c.Answer());
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "Bad Request\n");
  EXPECT_EQ(Await(c.End()), asio::error::eof);
}

TEST_F(HttpServerTest, ContextEndsWhenTheClientGoesAway) {
  bool started = false;
  std::optional<base::Error> ended;
  Start([&](net::Exchange& ex) -> asio::awaitable<void> {
    // For the POST row the client must still be watched after its body has been read to the end,
    // when the handler itself no longer reads from the connection.
    if (ex.request().method == "POST") (void)co_await ex.ReadBody(100);
    started = true;
    // Nothing ever fires this, so the wait can end only through the exchange's context.
    base::OneShot never(co_await asio::this_coro::executor);
    ended = co_await never.Wait(ex.ctx());
  });
  struct Row {
    std::string name;
    std::string request;
  };
  const Row rows[] = {
      {"no body", Get("/wait")},
      {"body read", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    started = false;
    ended.reset();
    RawClient c(io);
    ASSERT_FALSE(Await(c.Connect(server->port())));
    ASSERT_FALSE(Await(c.Send(r.request)));
    // The handler must be waiting before the client disappears, or the row would test a request
    // cut off on its way in.
    ASSERT_TRUE(support::RunUntil(io, [&] { return started; }));
    c.sock.close();
    ASSERT_TRUE(support::RunUntil(io, [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->message(), "context canceled");
  }
}

// A WebSocket client on Beast itself, to see the 101 and the close code.
struct RawWs {
  explicit RawWs(asio::io_context& io) : ws(io) {}

  // Connects in two steps, TCP and then the handshake, and returns the first error. The server's
  // answer to the handshake is kept in `res`, where tests read its status and headers.
  asio::awaitable<error_code> Dial(std::uint16_t port, std::string target) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [cec] = co_await ws.next_layer().async_connect(ep, kAwait);
    if (cec) co_return cec;
    auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", target, kAwait);
    co_return ec;
  }
  asio::awaitable<error_code> Send(std::string data) {
    // Beast sends text frames unless told otherwise, and text has to be valid UTF-8; binary takes
    // whatever bytes a test passes.
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kAwait);
    co_return ec;
  }
  // Drops the message and reports only the error. Once the server's close frame has come in that
  // is websocket::error::closed, and ws.reason() holds the code.
  asio::awaitable<error_code> Read() {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, kAwait);
    co_return ec;
  }

  websocket::stream<tcp::socket> ws;
  websocket::response_type res;
};

class UpgradeTest : public HttpServerTest {
 protected:
  static constexpr std::size_t kLimit = 1000;

  // Upgrades every request and records what it reads until a read fails.
  void Start() {
    // This Start hides the one in the base class, hence the qualified call. The handler writes to
    // the fixture through `this`, which holds because TearDown runs before the members are
    // destroyed.
    HttpServerTest::Start([this](net::Exchange& ex) -> asio::awaitable<void> {
      const net::Headers extra = {{"X-Extra", "yes"}, {"Server", "bridge"}};
      auto ws = co_await ex.Upgrade(extra, kLimit);
      if (!ws) {
        upgrade_err = ws.error();
        co_return;
      }
      ++upgraded;
      for (;;) {
        auto got = co_await (*ws)->Read();
        if (!got.message) {
          end = got;
          co_return;
        }
        messages.push_back(std::move(*got.message));
      }
    });
  }

  // Shared by all connections of a test. A test that opens several must clear `messages` and `end`
  // in between, or it would take an earlier connection's result for the current one's.
  int upgraded = 0;
  base::Error upgrade_err;
  std::vector<net::Message> messages;
  std::optional<net::ReadResult> end;
};

TEST_F(UpgradeTest, TheAnswerCarriesTheExtraHeaders) {
  Start();
  RawWs c(io);
  // Offered, and must be declined: audio goes uncompressed.
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  c.ws.set_option(pmd);
  ASSERT_FALSE(Await(c.Dial(server->port(), "/v1/audio")));
  EXPECT_EQ(c.res.result_int(), 101);
  EXPECT_EQ(c.res["X-Extra"], "yes");
  EXPECT_EQ(c.res["Server"], "bridge");
  // An extension is in force only if the answer names it, so the missing header means that the
  // client's offer was declined.
  EXPECT_EQ(c.res.count(http::field::sec_websocket_extensions), 0u);
  // The client can hold the 101 before the handler resumes from Upgrade, so the count is waited
  // for instead of read at once.
  EXPECT_TRUE(support::RunUntil(io, [&] { return upgraded == 1; }));
}

TEST_F(UpgradeTest, ReadsTextAndBinaryMessages) {
  Start();
  base::Context ctx;
  auto dialed =
      Await(net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(server->port()) + "/", {}));
  ASSERT_TRUE(dialed.conn) << dialed.err.message();
  // The explicit length is needed: the string starts with a zero byte and would otherwise be
  // empty. 0xff is not valid UTF-8, so these bytes could not go as text.
  const std::string bin("\x00\x01\xff", 3);
  EXPECT_FALSE(Await(dialed.conn->Write(net::MessageKind::kText, "hello", 5s)));
  EXPECT_FALSE(Await(dialed.conn->Write(net::MessageKind::kBinary, bin, 5s)));
  Await(dialed.conn->Close(1000, "bye"));
  ASSERT_TRUE(support::RunUntil(io, [&] { return end.has_value(); }));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, net::MessageKind::kText);
  EXPECT_EQ(messages[0].data, "hello");
  EXPECT_EQ(messages[1].kind, net::MessageKind::kBinary);
  EXPECT_EQ(messages[1].data, bin);
  // A normal close must be told apart from a failure, and both messages sent before it must
  // already have been delivered.
  EXPECT_EQ(end->end, net::ReadEnd::kClosed);
  EXPECT_EQ(end->err.message(),
            "read: The WebSocket stream was gracefully closed at both endpoints");
}

TEST_F(UpgradeTest, AMessageOverTheLimitClosesWith1009) {
  Start();
  struct Row {
    std::size_t size;
    std::size_t fragment;  // 0: one frame
    bool too_big;
  };
  // The limit is inclusive: 1000 bytes pass, 1001 do not. The last row is 2097152 bytes in
  // fragments of 32768, which makes 64 frames, and the very first is already over the limit.
  const Row rows[] = {
      {kLimit, 0, false},
      {kLimit + 1, 0, true},
      // As browsers send a long message: the refusal comes while fragments are still arriving,
      // and must reach the client before the connection ends.
      {2 << 20, 32 << 10, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    messages.clear();
    end.reset();
    RawWs c(io);
    ASSERT_FALSE(Await(c.Dial(server->port(), "/")));
    if (!r.too_big) {
      ASSERT_FALSE(Await(c.Send(Pattern(r.size))));
      ASSERT_TRUE(support::RunUntil(io, [&] { return messages.size() == 1; }));
      EXPECT_EQ(messages[0].data, Pattern(r.size));
      // This connection's end must not be taken for the next one's.
      c.ws.next_layer().close();
      ASSERT_TRUE(support::RunUntil(io, [&] { return end.has_value(); }));
      continue;
    }
    // Beast splits a message into frames of its write buffer's size, so this setting determines
    // the length of the fragments.
    if (r.fragment > 0) c.ws.write_buffer_bytes(r.fragment);
    // Writing and reading must run together: the refusal arrives while the write is still going
    // on, and one awaited after the other could block. How the write ends is left open, but both
    // have to finish before `c` goes out of scope.
    auto sent = Spawn(c.Send(Pattern(r.size)));
    auto read = Spawn(c.Read());
    ASSERT_TRUE(support::RunUntil(io, [&] { return read->has_value() && sent->has_value(); }));
    EXPECT_EQ(**read, websocket::error::closed) << (*read)->message();
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big);
    ASSERT_TRUE(support::RunUntil(io, [&] { return end.has_value(); }));
    // Nothing of an oversized message may reach the handler, not even the part that fitted.
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(end->end, net::ReadEnd::kTooBig);
    EXPECT_EQ(end->err.message(),
              "read: The WebSocket message exceeded the locally configured limit");
  }
}

TEST_F(UpgradeTest, ABadUpgradeGetsAnHttpError) {
  Start();
  struct Row {
    std::string name;
    net::Headers headers;
    int want_status;
    std::string want_err;
  };
  // Upgrade answers a bad request itself, extra headers included, and returns the reason. The
  // handler then leaves without Respond, and that must not turn into the 500 of an unanswered
  // request.
  const Row rows[] = {
      {"plain GET",
       {},
       400,
       "websocket upgrade: The WebSocket handshake Connection field is missing the upgrade token"},
      {"old version",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "8"}},
       426,
       "websocket upgrade: The WebSocket handshake Sec-WebSocket-Version field is invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row, since the wait below would otherwise be satisfied by the error of the
    // row before.
    upgrade_err = base::Error();
    auto reply = support::Call(io, "GET", Url("/v1/audio"), r.headers, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, r.want_status);
    EXPECT_EQ(reply->header("X-Extra"), "yes");
    ASSERT_TRUE(support::RunUntil(io, [&] { return bool(upgrade_err); }));
    EXPECT_EQ(upgrade_err.message(), r.want_err);
  }
  EXPECT_EQ(upgraded, 0);
}

TEST_F(HttpServerTest, CloseEndsServeAndEveryConnection) {
  bool waiting = false;
  std::optional<base::Error> wait_end;
  std::optional<net::ReadResult> ws_end;
  // Close has to end three kinds of connection: a WebSocket in a read, a handler waiting on its
  // context, and a kept-alive connection between requests.
  Start([&](net::Exchange& ex) -> asio::awaitable<void> {
    if (ex.request().target == "/ws") {
      const net::Headers none;
      auto ws = co_await ex.Upgrade(none, 100);
      if (!ws) co_return;
      ws_end = co_await (*ws)->Read();
    } else if (ex.request().target == "/wait") {
      waiting = true;
      base::OneShot never(co_await asio::this_coro::executor);
      wait_end = co_await never.Wait(ex.ctx());
    } else {
      co_await Echo(ex);
    }
  });
  base::Context ctx;
  auto dialed = Await(
      net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws", {}));
  ASSERT_TRUE(dialed.conn) << dialed.err.message();
  RawClient idle(io);
  ASSERT_FALSE(Await(idle.Connect(server->port())));
  ASSERT_FALSE(Await(idle.Send(Get("/first"))));
  // Having been answered, this connection is known to be accepted and idle, not still queued at
  // the listener.
  EXPECT_EQ(Await(idle.Answer()).body(), "/first");
  RawClient busy(io);
  ASSERT_FALSE(Await(busy.Connect(server->port())));
  ASSERT_FALSE(Await(busy.Send(Get("/wait"))));
  ASSERT_TRUE(support::RunUntil(io, [&] { return waiting; }));

  // The second call must be harmless.
  server->Close();
  server->Close();
  ASSERT_TRUE(support::RunUntil(io, [&] { return serve_result->has_value(); }));
  EXPECT_FALSE(**serve_result) << (*serve_result)->message();
  // The handlers write to locals of this test, so both must be done with them before it returns.
  ASSERT_TRUE(support::RunUntil(io, [&] { return ws_end && wait_end; }));
  EXPECT_EQ(ws_end->err.message(),
            "read: " + asio::error::make_error_code(asio::error::operation_aborted).message());
  EXPECT_EQ(wait_end->message(), "context canceled");
  EXPECT_EQ(Await(idle.End()), asio::error::eof);
  EXPECT_EQ(Await(busy.End()), asio::error::eof);
  EXPECT_FALSE(Await(dialed.conn->Read(100)).message);
  const auto port = std::to_string(server->port());
  // The listening socket must be gone as well, so a new connection is refused by the system and
  // not left hanging.
  auto refused = support::Call(io, "GET", Url("/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial 127.0.0.1:" + port + ": Connection refused");
  // With no server left, TearDown has nothing to close a second time.
  server.reset();
}

TEST_F(HttpServerTest, ListenFailsWithTheReason) {
  Start(Echo);
  const auto taken = std::to_string(server->port());
  struct Row {
    std::string host, port, want;
  };
  // The prefix shows how far Listen got: "listen:" for input it rejects itself, "bind:" for the
  // system's refusal. Hosts must be complete IP literals, so names, brackets, an attached port and
  // the short form 127.1 all fail. 65536 is one past the highest port.
  const Row rows[] = {
      {"127.0.0.1", taken,
       "bind: " + asio::error::make_error_code(asio::error::address_in_use).message()},
      {"localhost", "0", R"(listen: invalid IP address "localhost")"},
      {"[::1]", "0", R"(listen: invalid IP address "[::1]")"},
      {"127.0.0.1:80", "0", R"(listen: invalid IP address "127.0.0.1:80")"},
      {"127.1", "0", R"(listen: invalid IP address "127.1")"},
      {"127.0.0.1", "65536", R"(listen: invalid port "65536")"},
      {"127.0.0.1", "http", R"(listen: invalid port "http")"},
      {"127.0.0.1", "", R"(listen: invalid port "")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host + " " + r.port);
    auto s = net::HttpServer::Listen(io.get_executor(), r.host, r.port);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), r.want);
  }
}

TEST_F(HttpServerTest, ServesOnIpv6Loopback) {
  auto s = net::HttpServer::Listen(io.get_executor(), "::1", "0");
  if (!s) {
    // `server` is still null at this point, so TearDown returns at once.
    GTEST_SKIP() << "no IPv6 loopback: " << s.error().message();
  }
  server = std::move(*s);
  serve_result = Spawn(server->Serve(Echo, 10s));
  EXPECT_EQ(server->host(), "::1");
  // A URL needs brackets around an IPv6 address although host() reports it without them, and Url()
  // knows only 127.0.0.1.
  auto reply = support::Call(io, "GET", "http://[::1]:" + std::to_string(server->port()) + "/six");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "/six");
}

#if defined(_WIN32)
// No descriptor limit to lower (see tests/windows.cmake).
#else
TEST_F(HttpServerTest, AcceptOutlivesRunningOutOfDescriptors) {
  Start(Echo);
  RawClient c(io);
  // Opened ahead of time, because connecting an unopened socket creates one, and under the limit
  // no descriptor would be left for it.
  c.sock.open(tcp::v4());
  // Nothing but the server's own work under the limit: UBSan's checks need descriptors too.
  const std::uint16_t port = server->port();
  {
    support::NoMoreDescriptors limit;
    // Succeeds although the server cannot accept: the system completes the connection and queues
    // it at the listener.
    ASSERT_FALSE(Await(c.Connect(port)));
    // Let the server meet the pending connection while it cannot take it.
    for (int i = 0; i < 10 && io.poll() > 0; ++i) {
    }
    // A failed accept must not end Serve. The checks below show that it takes new connections
    // again once the limit is lifted.
    EXPECT_FALSE(serve_result->has_value());
  }
  RawClient fresh(io);
  ASSERT_FALSE(Await(fresh.Connect(port)));
  ASSERT_FALSE(Await(fresh.Send(Get("/fresh"))));
  EXPECT_EQ(Await(fresh.Answer()).body(), "/fresh");
#ifdef __linux__
  // Linux keeps the connection queued while accept() fails; macOS has already taken it off the
  // queue and drops it.
  ASSERT_FALSE(Await(c.Send(Get("/later"))));
  EXPECT_EQ(Await(c.Answer()).body(), "/later");
#endif
  EXPECT_FALSE(serve_result->has_value());
}
#endif

// A client that pipelines requests and never reads the answers loses its connection once an answer
// cannot be written within the answer timeout, instead of holding it for ever; others are served.
TEST_F(HttpServerTest, AnAnswerNotWrittenInTimeEndsItsConnection) {
  Start(Echo, 10s, {.answer_timeout = 300ms});
  RawClient hog(io);
  hog.sock.open(tcp::v4());
  // A small window, so that the answers back up at once.
  hog.sock.set_option(asio::socket_base::receive_buffer_size(4096));
  ASSERT_FALSE(Await(hog.Connect(server->port())));
  std::string flood;
  // Each target is 2001 bytes long and is echoed as the body, so the answers come to about 8 MB,
  // far more than the small window takes. The server gets stuck writing, stops reading requests,
  // and the client's send stalls in turn until the connection is cut.
  for (int i = 0; i < 4000; ++i) flood += Get("/" + Pattern(2000));
  auto sending = Spawn(hog.Send(std::move(flood)));
  ASSERT_TRUE(support::RunUntil(io, [&] { return sending->has_value(); }));
  EXPECT_TRUE(**sending) << "the server cut the connection while the client was still sending";
  auto reply = support::Call(io, "GET", Url("/next"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "/next");
}

// At most max_connections are served at once, whatever they do (here: connect and never send or
// read); a further one is refused at once, and served once a place is free.
TEST_F(HttpServerTest, ConnectionsOverTheLimitAreRefusedAtOnce) {
  Start(Echo, 10s, {.max_connections = 3});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(io));
    ASSERT_FALSE(Await(held.back()->Connect(server->port())));
  }
  // Refused without having asked anything.
  RawClient late(io);
  // Connecting still works, since the system does that part. The refusal is an HTTP answer, sent
  // before the client has written a byte.
  ASSERT_FALSE(Await(late.Connect(server->port())));
  auto refused = Await(late.Answer());
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), "too many connections\n");
  // A place comes free once the server has seen a held connection go.
  held[0]->sock.close();
  int status = 0;
  // The server learns of the closed connection only while io runs, so early tries may still be
  // refused. Each try pumps io a little further.
  for (int i = 0; i < 100 && status != 200; ++i) {
    RawClient c(io);
    ASSERT_FALSE(Await(c.Connect(server->port())));
    // A refused connection may already be closed when the request goes out; that counts as another
    // failed try, not as an error.
    if (Await(c.Send(Get("/freed", "Connection: close\r\n")))) continue;
    status = static_cast<int>(Await(c.Answer()).result_int());
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
