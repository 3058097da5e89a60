// wss and https end to end: reads and writes that span many TLS records, and the TLS close at the
// end of a WebSocket's closing handshake.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/env.hpp"
#include "support/pattern.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

// The one certificate every server here presents, which the client trusts through SSL_CERT_FILE.
// The client reads its roots once per process, at its first TLS dial, so the file must be in place
// before any test runs, and one certificate must serve them all.
class TrustedCertificate : public ::testing::Environment {
 public:
  void SetUp() override {
    // Once: under --gtest_repeat too, the client keeps the roots it read first.
    if (!cert_) cert_.emplace();
    dir_.emplace();
    ASSERT_FALSE(dir_->path().empty());
    env_.emplace("SSL_CERT_FILE", dir_->Write("roots.pem", cert_->CertificatePem()));
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }
  const support::SelfSigned& cert() const { return *cert_; }

 private:
  std::optional<support::SelfSigned> cert_;
  std::optional<support::TempDir> dir_;
  std::optional<support::ScopedEnv> env_;
};

auto* const trusted =
    static_cast<TrustedCertificate*>(::testing::AddGlobalTestEnvironment(new TrustedCertificate));

// How a server's side of a connection ended.
struct ServerEnd {
  boost::system::error_code ec;
  websocket::close_reason reason;  // the client's close frame
};

// Accepts one WebSocket over TLS and echoes every message until the connection ends.
asio::awaitable<ServerEnd> EchoOverTls(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  websocket::stream<TlsSocket> ws(co_await acceptor.async_accept(asio::use_awaitable), tls);
  ServerEnd end;
  try {
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    for (;;) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      ws.binary(ws.got_binary());
      co_await ws.async_write(buf.data(), asio::use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    end.ec = e.code();
  }
  end.reason = ws.reason();
  co_return end;
}

// Accepts one https connection, reads its request and answers it with `body`, then closes.
asio::awaitable<http::request<http::string_body>> AnswerOverTls(tcp::acceptor& acceptor,
                                                                asio::ssl::context& tls,
                                                                std::string body) {
  TlsSocket stream(co_await acceptor.async_accept(asio::use_awaitable), tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buf, req, asio::use_awaitable);
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
  co_return req;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() { trusted->cert().Use(tls); }

  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> task) {
    return support::Spawn(io, std::move(task));
  }
  template <class T>
  T Await(asio::awaitable<T> task) {
    return support::Await(io, std::move(task));
  }

  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  base::Context ctx;
};

TEST_F(TlsTest, WssCarriesMessagesBothWaysAndClosesCleanly) {
  auto served = Spawn(EchoOverTls(acceptor, tls));
  auto dialed = Await(net::DialWebSocket(ctx, Url("wss") + "/", {}));
  ASSERT_TRUE(dialed.conn) << dialed.err.message();
  const net::Message messages[] = {
      {net::MessageKind::kText, "over TLS"},
      // Many TLS records (16 KiB at most each) each way.
      {net::MessageKind::kBinary, support::Pattern(300 << 10)},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.data.size());
    ASSERT_FALSE(Await(dialed.conn->Write(m.kind, m.data, 10s)));
    auto got = Await(dialed.conn->Read(1 << 20));
    ASSERT_TRUE(got.message) << got.err.message();
    EXPECT_EQ(got.message->kind, m.kind);
    EXPECT_EQ(got.message->data, m.data);
  }
  // True only once the server's close frame came back through TLS.
  EXPECT_TRUE(Await(dialed.conn->Close(1000, "done")));
  ASSERT_TRUE(support::RunUntil(io, [&] { return served->has_value(); }));
  // `closed` only when the client's TLS close reached the server: its teardown ran.
  EXPECT_EQ((*served)->ec, websocket::error::closed) << (*served)->ec.message();
  EXPECT_EQ((*served)->reason.code, 1000);
  EXPECT_EQ((*served)->reason.reason, "done");
}

TEST_F(TlsTest, HttpsGetReadsTheWholeBody) {
  const std::string body = support::Pattern(100 << 10);
  auto served = Spawn(AnswerOverTls(acceptor, tls, body));
  auto got = Await(net::Get(ctx, Url("https") + "/big?x=1", {}, 1 << 20));
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  ASSERT_TRUE(support::RunUntil(io, [&] { return served->has_value(); }));
  EXPECT_EQ((*served)->method(), http::verb::get);
  EXPECT_EQ((*served)->target(), "/big?x=1");
}

}  // namespace
