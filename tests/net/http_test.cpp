/*
 * Checks net::Get, which collects a body up to a limit, and net::PostStream, which hands back a
 * body to be read piece by piece, against the in-process server `pro`. Client and server share one
 * io_context, so nothing moves until Await, RunUntil or a poll pumps it. A test scripts the
 * server's behaviour, makes the call, and then compares the result and, where it matters, the
 * requests the server recorded. The streaming tests mostly open with OpenUpdates and gather bytes
 * with ReadUpTo.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "standins/propresenter_server.hpp"
#include "support/descriptors.hpp"
#include "support/pattern.hpp"
#include "support/run_until.hpp"
#include "support/tls.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Send = standins::ProAnswer::Send;

// As a target for ReadUpTo this size is out of reach, so reading goes on until a read fails.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
const std::string kUpdatesBody = R"(["status/slide","presentation/slide_index","status/layers"])";

// Both fields can be set at once: `data` keeps what arrived before the failure in `err`.
struct Read {
  std::string data;
  base::Error err;
};

// Reads until `want` bytes have arrived or a read fails.
asio::awaitable<Read> ReadUpTo(stream::ByteStream& body, base::Context ctx, std::size_t want) {
  Read out;
  std::uint8_t buf[100];
  // The result can be longer than `want`, since a read takes up to 100 bytes whatever is still
  // missing. Comparing the whole string therefore also catches surplus bytes that came along.
  while (out.data.size() < want) {
    auto n = co_await body.ReadSome(ctx, buf);
    if (!n) {
      out.err = n.error();
      // Leaves without touching `body` again. One test destroys the body during a read, and
      // another ReadSome would then use a dangling reference.
      break;
    }
    out.data.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// A string of `n` bytes that shows where a cut fell.
using support::Pattern;

class HttpTest : public ::testing::Test {
 protected:
  template <class T>
  std::shared_ptr<std::optional<T>> Start(asio::awaitable<T> task) {
    return support::Spawn(io, std::move(task));
  }
  template <class T>
  T Await(asio::awaitable<T> task) {
    return support::Await(io, std::move(task));
  }

  // Opens an update stream the way the slide follower does.
  net::StreamedResponse OpenUpdates() {
    auto res = Await(net::PostStream(ctx, pro.url() + "/v1/status/updates",
                                     {{"Content-Type", "application/json"}}, kUpdatesBody));
    // ASSERT macros need a function that returns void, so a failed open is thrown and ends the
    // test.
    if (!res) throw std::runtime_error(res.error().message());
    EXPECT_EQ(res->status, 200);
    // Waits for the server's side too, so that the caller can push to, end or drop the stream
    // straight away.
    EXPECT_TRUE(support::RunUntil(io, [&] { return pro.stream_open(); }));
    return std::move(*res);
  }

  // Declared before `pro`, which runs on its executor, and so destroyed after it.
  asio::io_context io;
  standins::ProPresenterServer pro{io.get_executor()};
  base::Context ctx;
};

TEST_F(HttpTest, GetReadsTheAnswer) {
  const std::string json = R"({"current":{"text":"Amazing grace","notes":"","uuid":"u1"}})";
  const std::string big = Pattern(2500);
  struct Row {
    std::string name;
    std::optional<standins::ProAnswer> answer;  // nullopt: the path is never set
    std::size_t max_body;
    int want_status;
    std::string want_body;
  };
  // A body over max_body is cut without an error: 2500 bytes with a limit of 100 give the first
  // 100 and status 200, and a limit of 0 gives an empty body. Chunked answers follow the same
  // rule, counted without the chunk framing.
  const Row rows[] = {
      {"ok", standins::ProAnswer{200, "application/json", json}, 1 << 20, 200, json},
      {"no content", standins::ProAnswer{204, "application/json", ""}, 1 << 20, 204, ""},
      {"not set", std::nullopt, 1 << 20, 404, "not found"},
      {"cut", standins::ProAnswer{200, "application/json", big}, 100, 200, big.substr(0, 100)},
      {"exact", standins::ProAnswer{200, "application/json", big}, 2500, 200, big},
      {"no room", standins::ProAnswer{200, "application/json", json}, 0, 200, ""},
      {"chunked", standins::ProAnswer{200, "application/json", big, Send::kChunked}, 1 << 20, 200,
       big},
      {"chunked cut", standins::ProAnswer{200, "application/json", big, Send::kChunked}, 1500, 200,
       big.substr(0, 1500)},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    // A path of its own for each row, so that "not set" really asks for something the server does
    // not know.
    const auto path = "/item/" + std::to_string(i);
    if (r.answer) pro.Set(path, *r.answer);
    auto got = Await(net::Get(ctx, pro.url() + path, {}, r.max_body));
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.status, r.want_status);
    EXPECT_EQ(got.body, r.want_body);
  }
}

TEST_F(HttpTest, GetSendsItsHeaders) {
  pro.Set("/version", 200, "{}");
  auto got = Await(net::Get(ctx, pro.url() + "/version?x=1",
                            {{"Accept", "application/json"}, {"Authorization", "Bearer t"}}, 100));
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(pro.requests().size(), 1u);
  const auto& req = pro.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/version?x=1");
  // The complete list in order: the caller's headers stand between the client's own, and nothing
  // else is sent.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"host", "127.0.0.1:" + std::to_string(pro.port())},
      {"user-agent", "bridge"},
      {"accept", "application/json"},
      {"authorization", "Bearer t"},
      {"connection", "close"},
  };
  EXPECT_EQ(req.headers, want);
  EXPECT_EQ(req.body, "");
}

TEST_F(HttpTest, GetRefusesUnusableAddresses) {
  struct Row {
    std::string url, want;
  };
  const Row rows[] = {
      {"ftp://127.0.0.1/x", R"(GET ftp://127.0.0.1/x: unsupported scheme "ftp")"},
      {"localhost:8787", R"(GET localhost:8787: unsupported scheme "localhost")"},
      {"127.0.0.1:8787", "GET 127.0.0.1:8787: bad URL: mismatch"},
      {"http:///v1", "GET http:///v1: bad URL: no host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = Await(net::Get(ctx, r.url, {}, 100));
    EXPECT_EQ(got.status, std::nullopt);
    EXPECT_EQ(got.err.message(), r.want);
  }
  EXPECT_TRUE(pro.requests().empty());
}

TEST_F(HttpTest, GetConnectionRefused) {
  // Binding to port 0 and closing again yields a port on which nothing listens.
  tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(gone.local_endpoint().port());
  gone.close();
  const auto url = "http://127.0.0.1:" + port + "/version";
  auto got = Await(net::Get(ctx, url, {}, 100));
  EXPECT_EQ(got.status, std::nullopt);
  EXPECT_EQ(got.err.message(), "GET " + url + ": dial 127.0.0.1:" + port + ": Connection refused");
}

#if defined(_WIN32)
// No descriptor limit to lower (see tests/windows.cmake).
#else
// A dial that fails for a local cause says so, not "Operation canceled".
TEST_F(HttpTest, GetOutOfDescriptorsSaysSo) {
  const auto url = pro.url() + "/version";
  // A first call with descriptors to spare gets the resolver's own needs out of the way, so the
  // second can only run short at the dial.
  ASSERT_TRUE(Await(net::Get(ctx, url, {}, 100)).status) << "the resolver is ready";
  // Declared outside the block so that the checks run after the limit is lifted.
  net::GetResult got;
  {
    support::NoMoreDescriptors limit;
    got = Await(net::Get(ctx, url, {}, 100));
  }
  EXPECT_EQ(got.status, std::nullopt);
  EXPECT_EQ(got.err.message(), "GET " + url + ": dial 127.0.0.1:" + std::to_string(pro.port()) +
                                   ": Too many open files");
}
#endif

TEST_F(HttpTest, GetEndsWithItsContext) {
  struct Row {
    Send send;
    std::optional<int> want_status;
    std::string want_body;
  };
  // What arrived before the deadline is kept beside the error: no status if the server stayed
  // silent, but 200 and the partial body if only the end was missing.
  const Row rows[] = {
      {Send::kSilent, std::nullopt, ""},
      {Send::kUnfinished, 200, "half of it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.send));
    pro.Set("/v1/status/slide", standins::ProAnswer{200, "application/json", "half of it", r.send});
    const auto url = pro.url() + "/v1/status/slide";
    auto got = Await(net::Get(ctx.WithTimeout(io.get_executor(), 100ms), url, {}, 100));
    EXPECT_EQ(got.status, r.want_status);
    EXPECT_EQ(got.body, r.want_body);
    EXPECT_EQ(got.err.message(), "GET " + url + ": context deadline exceeded");
    // The cause must still be recognisable beneath the text that names the request.
    EXPECT_TRUE(got.err.Is(base::ErrDeadlineExceeded()));
  }
}

TEST_F(HttpTest, PostStreamSendsTheRequest) {
  auto res = OpenUpdates();
  EXPECT_EQ(pro.streams_opened(), 1u);
  ASSERT_EQ(pro.requests().size(), 1u);
  const auto& req = pro.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/status/updates");
  EXPECT_EQ(req.body, kUpdatesBody);
  // Two brackets, two commas and quoted items of 14, 26 and 15 characters make 59. With the length
  // known up front, no transfer encoding is expected.
  EXPECT_EQ(req.header("content-length"), "59");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("transfer-encoding"), std::nullopt);
  EXPECT_EQ(req.header("connection"), "close");
}

TEST_F(HttpTest, PostStreamDeliversRecordsAsPushed) {
  auto res = OpenUpdates();
  const std::string record = R"({"url":"status/slide","data":null})";
  pro.Push(record);
  // Push adds \r\n to each record, hence the two extra bytes.
  auto first = Await(ReadUpTo(*res.body, ctx, record.size() + 2));
  EXPECT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.data, record + "\r\n");

  // Pieces that are not records pass through as they are.
  pro.PushRaw("\r\n");
  pro.PushRaw("{\"url\":");
  pro.PushRaw("\xff garbage");
  const std::string want = "\r\n{\"url\":\xff garbage";
  // The three pieces may arrive in any division, so they are compared joined together.
  auto rest = Await(ReadUpTo(*res.body, ctx, want.size()));
  EXPECT_FALSE(rest.err) << rest.err.message();
  EXPECT_EQ(rest.data, want);
}

TEST_F(HttpTest, PostStreamEnds) {
  struct Row {
    std::string name;
    void (standins::ProPresenterServer::*end)();
    std::string want_err;
    base::Error want_cause;
  };
  // The final chunk marks a complete body and gives a plain EOF. A connection that ends without it
  // must not look complete, so its error differs in both text and cause.
  const Row rows[] = {
      {"final chunk", &standins::ProPresenterServer::EndStream, "EOF", base::ErrEOF()},
      {"dropped", &standins::ProPresenterServer::DropStream, "read body: unexpected EOF",
       base::ErrUnexpectedEOF()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = OpenUpdates();
    pro.Push("x");
    (pro.*r.end)();
    auto got = Await(ReadUpTo(*res.body, ctx, kAll));
    EXPECT_EQ(got.data, "x\r\n");
    EXPECT_EQ(got.err.message(), r.want_err);
    EXPECT_TRUE(got.err.Is(r.want_cause));
    // The end stays put.
    auto again = Await(ReadUpTo(*res.body, ctx, kAll));
    EXPECT_EQ(again.err, got.err);
  }
}

TEST_F(HttpTest, PostStreamReadEndsWithItsContext) {
  struct Row {
    std::string name;
    bool cancel;  // else a deadline
    base::Error want;
  };
  const Row rows[] = {
      {"cancel", true, base::ErrCanceled()},
      {"deadline", false, base::ErrDeadlineExceeded()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = OpenUpdates();
    auto read_ctx = r.cancel ? ctx.Child() : ctx.WithTimeout(io.get_executor(), 50ms);
    auto read = Start(ReadUpTo(*res.body, read_ctx, kAll));
    // Lets the read start and block. Nothing has been pushed, so it must still be waiting when its
    // context ends.
    io.poll();
    ASSERT_FALSE(read->has_value());
    if (r.cancel) read_ctx.Cancel();
    ASSERT_TRUE(support::RunUntil(
        io, [&] { return read->has_value(); }, 5s));
    // The bare cause is expected here, without the method and URL that Get puts in front.
    EXPECT_EQ((*read)->err, r.want);
    EXPECT_EQ((*read)->data, "");
    // The connection is gone, not merely idle.
    EXPECT_TRUE(support::RunUntil(
        io, [&] { return !pro.stream_open(); }, 5s));
  }
}

TEST_F(HttpTest, PostStreamBodyOutlivesTheRequestContext) {
  auto post_ctx = ctx.Child();
  auto res = Await(net::PostStream(post_ctx, pro.url() + "/v1/status/updates", {}, kUpdatesBody));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(support::RunUntil(io, [&] { return pro.stream_open(); }));
  // The request's context governs the call up to the response head. Cancelling it afterwards must
  // leave the body alone, which is read under a context of its own.
  post_ctx.Cancel();
  pro.Push("after");
  auto got = Await(ReadUpTo(*res->body, ctx, 7));
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.data, "after\r\n");
}

TEST_F(HttpTest, PostStreamClosedDuringARead) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    auto res = OpenUpdates();
    auto read = Start(ReadUpTo(*res.body, ctx, kAll));
    io.poll();
    ASSERT_FALSE(read->has_value());
    if (destroy) {
      // Destroying the body must wake the pending read with the same error as Close, rather than
      // leave it suspended on an object that is gone.
      res.body.reset();
    } else {
      EXPECT_FALSE(res.body->Close());
    }
    ASSERT_TRUE(support::RunUntil(
        io, [&] { return read->has_value(); }, 5s));
    EXPECT_EQ((*read)->err.message(), "read on closed response body");
    EXPECT_TRUE(support::RunUntil(
        io, [&] { return !pro.stream_open(); }, 5s));
  }
}

TEST_F(HttpTest, PostStreamReportsOtherStatuses) {
  pro.SetUpdatesStatus(503);
  auto res = Await(net::PostStream(ctx, pro.url() + "/v1/status/updates", {}, kUpdatesBody));
  ASSERT_TRUE(res) << res.error().message();
  // Another status is not an error of the call. The caller gets it together with a body, which
  // must close cleanly even though it was not read.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(pro.streams_opened(), 0u);
  EXPECT_FALSE(res->body->Close());
}

TEST_F(HttpTest, PostStreamGivesUpWaitingForTheHead) {
  // The server takes the request and stays silent, so the deadline strikes while the client waits
  // for the head.
  pro.handler = [](const std::string&, const std::string&, const std::string&) {
    return std::optional(standins::ProAnswer{200, "", "", Send::kSilent});
  };
  const auto url = pro.url() + "/v1/status/updates";
  auto res =
      Await(net::PostStream(ctx.WithTimeout(io.get_executor(), 100ms), url, {}, kUpdatesBody));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "POST " + url + ": context deadline exceeded");
  // Exactly one: giving up must not lead to a second attempt.
  EXPECT_EQ(pro.requests().size(), 1u);
}

// Accepts one connection and offers its certificate; the handshake's outcome is the client's.
asio::awaitable<bool> ServeTlsOnce(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
  // The client is expected to break off the handshake, so its error on this side is dropped. The
  // result says only that the attempt is over.
  boost::system::error_code ignored;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ignored));
  co_return true;
}

TEST_F(HttpTest, GetVerifiesTheServerCertificate) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  // A certificate of its own, which the client has no reason to trust.
  support::SelfSigned().Use(tls);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto served = Start(ServeTlsOnce(acceptor, tls));
  const auto url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  auto got = Await(net::Get(ctx, url, {}, 100));
  // No status: the call must fail during the handshake, before any HTTP answer.
  EXPECT_EQ(got.status, std::nullopt);
  EXPECT_EQ(got.err.message(),
            "GET " + url + ": tls handshake: certificate verify failed (SSL routines)");
  // The serving coroutine holds references to `acceptor` and `tls`, so it has to finish before
  // they go out of scope.
  EXPECT_TRUE(support::RunUntil(io, [&] { return served->has_value(); }));
}

}  // namespace
