// The client connections against a faulty path: a silent server, a frozen path, hostile frames.

#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "standins/fault_proxy.hpp"
#include "standins/notes_server.hpp"
#include "standins/propresenter_server.hpp"
#include "support/run_until.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Short dead-path timers, so a frozen path shows within seconds.
net::TransportOptions ShortTransport() {
  net::TransportOptions t;
  t.keepalive_idle = 1s;
  t.keepalive_interval = 1s;
  t.keepalive_count = 2;
  t.user_timeout = 1s;
  // The proxy is on loopback, where the bound is otherwise not set.
  t.user_timeout_on_loopback = true;
  t.send_buffer = 8192;
  return t;
}

// The system's text for ETIMEDOUT, which differs between C libraries ("Operation timed out" on
// macOS).
std::string TimedOut() {
  return std::make_error_code(std::errc::timed_out).message();
}

// The close frames a client sent, unmasked, as {code, reason}.
std::vector<std::pair<int, std::string>> ClientCloses(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    std::size_t len = b1 & 0x7f;
    std::size_t at = i + 2;
    if (len == 126) {
      len = (static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]);
      at += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<std::uint8_t>(bytes[at + k]);
      at += 8;
    }
    const std::size_t mask_at = at;
    at += 4;
    if (at + len > bytes.size()) break;
    std::string payload = bytes.substr(at, len);
    for (std::size_t k = 0; k < len; ++k) payload[k] ^= bytes[mask_at + k % 4];
    if ((b0 & 0x0f) == 8 && len >= 2) {
      out.emplace_back(
          (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]),
          payload.substr(2));
    }
    i = at + len;
  }
  return out;
}

class DeadPathTest : public ::testing::Test {
 protected:
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> task) {
    return support::Spawn(io, std::move(task));
  }
  std::shared_ptr<net::WsConn> Dial(const net::DialOptions& opts) {
    auto dialed =
        support::Await(io, net::DialWebSocket(base::Context(), proxy.url("ws") + "/x", {}, opts));
    EXPECT_TRUE(dialed.conn) << dialed.err.message();
    EXPECT_TRUE(support::RunUntil(io, [&] { return notes.accepted() == 1; }));
    return dialed.conn;
  }
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return support::RunUntil(io, done, limit);
  }

  asio::io_context io;
  standins::NotesServer notes{io.get_executor()};
  standins::FaultProxy proxy{io.get_executor(), notes.port(), 4096};
};

// A server that reads everything and never answers the close: the wait for its close frame is
// bounded by itself, not added to the time allowed for writing ours.
TEST_F(DeadPathTest, CloseWaitsForTheServerOnlyTheCloseWait) {
  net::DialOptions opts;
  opts.close_write = 60s;
  opts.close_wait = 300ms;
  auto conn = Dial(opts);
  proxy.Swallow();
  auto closed = Spawn([](std::shared_ptr<net::WsConn> c) -> asio::awaitable<bool> {
    co_await c->Close(1000, "bye");
    co_return true;
  }(conn));
  ASSERT_TRUE(Until([&] { return closed->has_value(); }, 10s));
  const auto closes = ClientCloses(proxy.swallowed());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (std::pair<int, std::string>{1000, "bye"}));
}

// A close frame that cannot be written (the server stopped reading and the buffers are full)
// gives up after the close write limit, however long the wait for the server's close may be.
TEST_F(DeadPathTest, CloseGivesUpWhenItsFrameCannotBeWritten) {
  net::DialOptions opts;
  opts.transport.send_buffer = 8192;
  opts.close_write = 300ms;
  opts.close_wait = 60s;
  auto conn = Dial(opts);
  proxy.StopReading();
  const std::string big(1 << 20, 'a');
  auto wrote = Spawn(conn->Write(net::MessageKind::kBinary, big, 60s));
  auto closed = Spawn([](std::shared_ptr<net::WsConn> c) -> asio::awaitable<bool> {
    co_await c->Close(1000, "bye");
    co_return true;
  }(conn));
  ASSERT_TRUE(Until([&] { return closed->has_value() && wrote->has_value(); }, 10s));
  EXPECT_TRUE(**wrote);
}

// A frame that breaks the protocol is answered with close 1002, and the wait for the server's
// answer is bounded: the read fails instead of hanging.
TEST_F(DeadPathTest, AProtocolErrorEndsTheConnection) {
  struct Row {
    std::string name;
    std::string frame;
  };
  const Row rows[] = {
      {"reserved bits", std::string("\xC1\x00", 2)},
      {"reserved opcode", std::string("\x83\x00", 2)},
      {"masked server frame", std::string("\x81\x81\x01\x02\x03\x04\x61", 7)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    standins::NotesServer srv(io.get_executor());
    standins::FaultProxy px(io.get_executor(), srv.port());
    net::DialOptions opts;
    opts.close_write = 60s;
    opts.close_wait = 300ms;
    auto dialed =
        support::Await(io, net::DialWebSocket(base::Context(), px.url("ws") + "/x", {}, opts));
    ASSERT_TRUE(dialed.conn) << dialed.err.message();
    auto read = Spawn(dialed.conn->Read(32768));
    px.Swallow();
    px.Inject(r.frame);
    ASSERT_TRUE(Until([&] { return read->has_value(); }, 10s));
    EXPECT_FALSE((*read)->message);
    EXPECT_EQ((*read)->end, net::ReadEnd::kClosed);
    const auto closes = ClientCloses(px.swallowed());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].first, 1002);
  }
}

// A header announcing more than the read limit fails the read at once, payload or not, and the
// connection is still open for a close that says why.
TEST_F(DeadPathTest, AnOversizedHeaderIsRefusedAtOnce) {
  net::DialOptions opts;
  opts.close_wait = 300ms;
  auto conn = Dial(opts);
  auto read = Spawn(conn->Read(32768));
  // Binary, 1 MiB announced, nothing after.
  proxy.Inject(std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10));
  ASSERT_TRUE(Until([&] { return read->has_value(); }, 10s));
  EXPECT_EQ((*read)->end, net::ReadEnd::kTooBig);
  EXPECT_EQ((*read)->err.message(), "read limited at 32769 bytes");
  auto closed = Spawn([](std::shared_ptr<net::WsConn> c) -> asio::awaitable<bool> {
    co_await c->Close(1009, "read limited at 32769 bytes");
    co_return true;
  }(conn));
  ASSERT_TRUE(Until([&] { return closed->has_value() && notes.last()->ended; }, 10s));
  EXPECT_EQ(notes.last()->close_code, 1009);
  EXPECT_EQ(notes.last()->close_reason, "read limited at 32769 bytes");
}

// A path that dies while data waits to be acknowledged fails the connection after the user
// timeout, long before the write's own limit.
TEST_F(DeadPathTest, UnacknowledgedDataEndsTheConnection) {
  net::DialOptions opts;
  opts.transport = ShortTransport();
  auto conn = Dial(opts);
  auto read = Spawn(conn->Read(32768));
  proxy.Freeze();
  const std::string data(256 * 1024, 'a');
  auto wrote = Spawn(conn->Write(net::MessageKind::kBinary, data, 60s));
  ASSERT_TRUE(Until([&] { return wrote->has_value() && read->has_value(); }, 30s));
  EXPECT_EQ((*wrote)->message(), "write: " + TimedOut());
  EXPECT_EQ((*read)->end, net::ReadEnd::kClosed);
}

// The same for ProPresenter's HTTP connections: a request that cannot be delivered fails after the
// user timeout, not at the caller's much later deadline.
TEST_F(DeadPathTest, AnHttpRequestIntoADeadPathFails) {
  standins::ProPresenterServer pro(io.get_executor());
  standins::FaultProxy px(io.get_executor(), pro.port(), 4096);
  px.FreezeNew();
  // The coroutine holds these by reference.
  const base::Context ctx;
  const std::string url = px.url("http") + "/v1/status/updates";
  const net::Headers headers;
  const net::TransportOptions opts = ShortTransport();
  auto got = Spawn(net::PostStream(ctx, url, headers, std::string(1 << 20, '['), opts));
  ASSERT_TRUE(Until([&] { return got->has_value(); }, 30s));
  ASSERT_FALSE(**got);
  EXPECT_EQ((*got)->error().message(), "POST " + url + ": write request: " + TimedOut());
}

}  // namespace
