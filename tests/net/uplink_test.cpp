// The client connection on a thin link: how it ends, how a writer waits for the link, and the
// transport settings behind both.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/tune.hpp"
#include "net/websocket.hpp"
#include "standins/fault_proxy.hpp"
#include "standins/notes_server.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UplinkConn : public ::testing::Test {
 protected:
  std::shared_ptr<net::WsConn> Dial(const std::string& url) {
    auto dialed = support::Await(io, net::DialWebSocket(base::Context(), url + "/x", {}));
    EXPECT_TRUE(dialed.conn) << dialed.err.message();
    return dialed.conn;
  }
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return support::RunUntil(io, done, limit);
  }

  asio::io_context io;
  standins::NotesServer notes{io.get_executor()};
};

// A connection given up is reset, so the server and the link let go of it at once; a close the
// server answered ends in order.
TEST_F(UplinkConn, ADropIsAResetAndAnAnsweredCloseIsNot) {
  struct Row {
    std::string name;
    bool drop;
  };
  const Row rows[] = {{"drop", true}, {"close", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = notes.accepted();
    auto conn = Dial(notes.url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(Until([&] { return notes.accepted() == before + 1; }));
    // Something read and something unread: the reader is busy as in a run.
    auto read = support::Spawn(io, conn->Read(32768));
    if (r.drop) {
      conn->Drop();
    } else {
      support::Await(io, conn->Close(1000, "bye"));
    }
    ASSERT_TRUE(Until([&] { return notes.last()->ended; }));
    EXPECT_EQ(notes.last()->reset, r.drop);
    EXPECT_EQ(notes.last()->close_code.has_value(), !r.drop);
    ASSERT_TRUE(Until([&] { return read->has_value(); }));
  }
}

// A writer waits for the link without missing other work: writable at once on a free link; on a
// full one until the bell rings or the deadline passes, and writable again once the link has
// carried the backlog.
TEST_F(UplinkConn, WaitWritableFollowsTheLink) {
  standins::FaultProxy proxy(io.get_executor(), notes.port(), 4096);
  auto conn = Dial(proxy.url("ws"));
  ASSERT_TRUE(conn);
  auto reading = support::Spawn(io, conn->Read(32768));
  base::Context ctx;
  base::Doorbell bell(io.get_executor());
  const auto wait = [&](Clock::duration d) {
    return support::Spawn(io, conn->WaitWritable(ctx, bell, Clock::now() + d));
  };

  auto free = wait(60s);
  ASSERT_TRUE(Until([&] { return free->has_value(); }, 10s));
  EXPECT_TRUE(**free);

  // A link of 2 kB/s: small writes fill the kernel's queue until it stops taking more.
  proxy.LimitRate(2000);
  const std::string piece(2000, 'a');
  std::size_t written = 0;
  for (;;) {
    auto w = wait(300ms);
    ASSERT_TRUE(Until([&] { return w->has_value(); }, 10s));
    if (!**w) break;
    ASSERT_FALSE(support::Await(io, conn->Write(net::MessageKind::kBinary, piece, 5s)));
    ++written;
    ASSERT_LT(written, 1000u) << "the link never filled";
  }

  auto rung = wait(60s);
  bell.Ring();
  ASSERT_TRUE(Until([&] { return rung->has_value(); }, 10s));
  EXPECT_FALSE(**rung);

  auto drained = wait(60s);
  ASSERT_TRUE(Until([&] { return drained->has_value(); }, 30s));
  EXPECT_TRUE(**drained);
  conn->Drop();
  ASSERT_TRUE(Until([&] { return reading->has_value(); }));
}

// What the server's TCP has not acknowledged: nothing once a message has arrived; what a frozen
// path holds back; unknown once the connection has been reset, which empties the queue.
TEST_F(UplinkConn, UnacknowledgedBytesFollowTheAcknowledgements) {
  standins::FaultProxy proxy(io.get_executor(), notes.port(), 4096);
  auto conn = Dial(proxy.url("ws"));
  ASSERT_TRUE(conn);
  auto reading = support::Spawn(io, conn->Read(32768));
  const auto unacked = [&]() -> std::optional<std::size_t> {
    const auto f = conn->InFlight();
    if (!f) return std::nullopt;
    return f->unacked;
  };
  ASSERT_FALSE(support::Await(io, conn->Write(net::MessageKind::kText, "hello", 5s)));
  ASSERT_TRUE(
      Until([&] { return notes.last() && notes.last()->texts().size() == 1 && unacked() == 0u; }));
  proxy.Freeze();
  // Pieces until the frozen path takes no more: its window is full, the rest waits unsent.
  const base::Context ctx;
  base::Doorbell bell(io.get_executor());
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 1000) << "the path never filled";
    const bool writable = support::Await(io, conn->WaitWritable(ctx, bell, Clock::now() + 300ms));
    if (!writable) break;
    ASSERT_FALSE(
        support::Await(io, conn->Write(net::MessageKind::kText, std::string(1500, 'x'), 5s)));
  }
  const auto held = unacked();
#if defined(_WIN32)
  // Windows counts the bytes in flight only: behind a closed window it cannot tell.
  EXPECT_NE(held, std::optional<std::size_t>(0));
#else
  ASSERT_TRUE(held.has_value());
  EXPECT_GT(*held, 0u);
#endif
  proxy.Reset();
  ASSERT_TRUE(Until([&] { return !unacked().has_value(); }));
  ASSERT_TRUE(Until([&] { return reading->has_value(); }));
}

// Keepalive everywhere, a small queue of unsent bytes, and the bound on unacknowledged data only
// where a path can vanish: not for a loopback peer unless asked for.
TEST(Transport, TheUnacknowledgedDataBoundSkipsLoopbackPeers) {
  struct Row {
    std::string name;
    bool on_loopback;
    int want;  // milliseconds, or seconds where the system counts seconds; 0: not set
  };
#if defined(__linux__)
  const Row rows[] = {{"default", false, 0}, {"asked for", true, 20000}};
#elif defined(__APPLE__)
  const Row rows[] = {{"default", false, 0}, {"asked for", true, 20}};
#elif defined(_WIN32)
  // Windows has a bound of its own where none is set: only the one asked for is ours.
  const Row rows[] = {{"asked for", true, 20}};
#else
  const Row rows[] = {};
#endif
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket sock(io);
    sock.connect(acceptor.local_endpoint());
    net::TransportOptions opts;
    opts.user_timeout_on_loopback = r.on_loopback;
    net::detail::TuneTransport(sock.native_handle(), opts);
    const auto get = [&](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(::getsockopt(sock.native_handle(), level, name, reinterpret_cast<char*>(&v), &len),
                0);
      return v;
    };
    EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(__linux__)
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NOTSENT_LOWAT), 4096);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), r.want);
#elif defined(__APPLE__)
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NOTSENT_LOWAT), 4096);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_RXT_CONNDROPTIME), r.want);
#elif defined(_WIN32)
    // The options' numbers as Windows has them (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT,
    // TCP_MAXRT); the send buffer stays the system's.
    EXPECT_EQ(get(IPPROTO_TCP, 3), 10);
    EXPECT_EQ(get(IPPROTO_TCP, 17), 5);
    EXPECT_EQ(get(IPPROTO_TCP, 16), 3);
    EXPECT_EQ(get(IPPROTO_TCP, 5), r.want);
#endif
  }
}

}  // namespace
