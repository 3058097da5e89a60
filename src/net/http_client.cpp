#include "net/http.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>

#include "net/any_stream.hpp"
#include "net/dial_tcp.hpp"

namespace net::detail {

namespace beast = boost::beast;
namespace http = beast::http;

const base::Error& ErrClosedBody() {
  static const base::Error err = base::Error::New("read on closed response body");
  return err;
}

base::Error BodyError(const boost::system::error_code& ec) {
  // The peer went away in mid-body.
  if (ec == http::error::partial_message) {
    return base::Error::Wrap("read body: ", base::ErrUnexpectedEOF());
  }
  return base::Errorf("read body: {}", ec.message());
}

http::request<http::string_body> MakeRequest(http::verb verb, const Endpoint& ep,
                                                    const Headers& headers) {
  http::request<http::string_body> req{verb, ep.target, 11};
  req.set(http::field::host, ep.authority);
  req.set(http::field::user_agent, "bridge");
  for (const auto& [name, value] : headers) req.set(name, value);
  // One connection per request: nothing is pooled, so nothing can go stale between requests.
  req.set(http::field::connection, "close");
  return req;
}

// One connection carrying one request, over TCP or TLS. Owned through shared_ptr by whoever waits
// on it, so a Drop (or the end of its owner) never leaves a handler pointing at freed state.
class HttpConn {
 public:
  HttpConn(const TransportOptions& opts, std::unique_ptr<Transport> transport)
      : stream_(std::move(transport)), opts_(opts) {
    // Callers bound what they keep; an update stream has no end at all.
    parser_.body_limit(boost::none);
  }

  // Connects, sends `req` and reads the response head. The caller drops the connection when
  // `ctx` ends; this only reports why.
  asio::awaitable<base::Error> Exchange(const base::Context& ctx, const Endpoint& ep,
                                        http::request<http::string_body>& req) {
    if (auto err = co_await stream_.transport().Open(ctx, ep, opts_)) co_return err;
    auto [wec, wn] = co_await http::async_write(stream_, req, kAwait);
    if (ctx.Done()) co_return ctx.Err();
    if (wec) co_return base::Errorf("write request: {}", wec.message());
    auto [rec, rn] = co_await http::async_read_header(stream_, buffer_, parser_, kAwait);
    if (ctx.Done()) co_return ctx.Err();
    if (rec) co_return base::Errorf("read response: {}", rec.message());
    co_return base::Error();
  }

  int status() const { return static_cast<int>(parser_.get().result_int()); }
  // Whether the whole body has been read.
  bool body_done() const { return parser_.is_done(); }

  // Reads body bytes into `data`; 0 bytes with no error means the body has ended. `size` > 0.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadBody(void* data,
                                                                              std::size_t size) {
    for (;;) {
      if (parser_.is_done()) co_return std::pair{boost::system::error_code(), std::size_t{0}};
      auto& body = parser_.get().body();
      body.data = data;
      body.size = size;
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kAwait);
      // A full buffer is what we asked for.
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = size - body.size;
      // Chunk framing alone moves no body bytes: read on.
      if (ec || got > 0) co_return std::pair{ec, got};
    }
  }

  void Drop() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Why reads of the body fail from now on (closed, cancelled), or no error.
  const base::Error& failure() const { return failure_; }
  void Fail(const base::Error& why) {
    if (!failure_) failure_ = why;
    Drop();
  }

 private:
  AnyStream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  base::Error failure_;
  TransportOptions opts_;
};

class BodyStream final : public stream::ByteStream {
 public:
  explicit BodyStream(std::shared_ptr<HttpConn> conn) : conn_(std::move(conn)) {}
  ~BodyStream() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf) override {
    // This object may be closed or destroyed while the read waits: past the co_await only the
    // connection is touched.
    auto conn = conn_;
    if (conn->failure()) co_return conn->failure();
    if (ctx.Done()) co_return ctx.Err();
    if (buf.empty()) co_return std::size_t{0};
    std::pair<boost::system::error_code, std::size_t> got;
    {
      // Closing is the only way to cut a read short without leaving the parser in mid-record.
      auto hook = ctx.OnDone([conn] { conn->Drop(); });
      got = co_await conn->ReadBody(buf.data(), buf.size());
    }
    auto [ec, n] = got;
    if (conn->failure()) co_return conn->failure();
    if (ctx.Done()) {
      conn->Fail(ctx.Err());
      co_return ctx.Err();
    }
    if (ec) {
      conn->Fail(BodyError(ec));
      co_return conn->failure();
    }
    if (n == 0) {
      conn->Fail(base::ErrEOF());
      co_return base::ErrEOF();
    }
    co_return n;
  }

  base::Error Close() override {
    conn_->Fail(ErrClosedBody());
    return base::Error();
  }

 private:
  std::shared_ptr<HttpConn> conn_;
};

asio::awaitable<GetResult> DoGet(const base::Context& ctx, std::shared_ptr<HttpConn> conn,
                                 const Endpoint& ep, const Headers& headers, std::size_t max_body) {
  GetResult out;
  auto hook = ctx.OnDone([conn] { conn->Drop(); });
  auto req = MakeRequest(http::verb::get, ep, headers);
  if (auto err = co_await conn->Exchange(ctx, ep, req)) {
    out.err = err;
    co_return out;
  }
  out.status = conn->status();
  const auto ec = co_await ReadGrowing(
      out.body, max_body,
      [&conn](char* data, std::size_t size) { return conn->ReadBody(data, size); },
      [&conn] { return conn->body_done(); });
  if (ec) out.err = ctx.Done() ? ctx.Err() : BodyError(ec);
  conn->Drop();
  co_return out;
}

asio::awaitable<base::Result<StreamedResponse>> DoPost(const base::Context& ctx,
                                                       std::shared_ptr<HttpConn> conn,
                                                       const Endpoint& ep, const Headers& headers,
                                                       std::string body) {
  auto req = MakeRequest(http::verb::post, ep, headers);
  req.body() = std::move(body);
  req.prepare_payload();
  base::Error err;
  {
    auto hook = ctx.OnDone([conn] { conn->Drop(); });
    err = co_await conn->Exchange(ctx, ep, req);
  }
  if (err) {
    conn->Drop();
    co_return err;
  }
  co_return StreamedResponse{conn->status(), std::make_unique<BodyStream>(conn)};
}

}  // namespace net::detail

namespace net {

namespace asio = boost::asio;

asio::awaitable<GetResult> Get(const base::Context& ctx, const std::string& url,
                               const Headers& headers, std::size_t max_body,
                               const TransportOptions& opts) {
  const auto prefix = "GET " + url + ": ";
  auto target = detail::ParseEndpoint(url, "http", "https");
  if (!target) co_return GetResult{std::nullopt, {}, base::Error::Wrap(prefix, target.error())};
  auto conn = std::make_shared<detail::HttpConn>(
      opts, detail::MakeTransport(co_await asio::this_coro::executor, *target));
  GetResult out = co_await detail::DoGet(ctx, conn, *target, headers, max_body);
  if (out.err) out.err = base::Error::Wrap(prefix, out.err);
  co_return out;
}

asio::awaitable<base::Result<StreamedResponse>> PostStream(const base::Context& ctx,
                                                           const std::string& url,
                                                           const Headers& headers, std::string body,
                                                           const TransportOptions& opts) {
  const auto prefix = "POST " + url + ": ";
  auto target = detail::ParseEndpoint(url, "http", "https");
  if (!target) co_return base::Error::Wrap(prefix, target.error());
  auto conn = std::make_shared<detail::HttpConn>(
      opts, detail::MakeTransport(co_await asio::this_coro::executor, *target));
  auto out = co_await detail::DoPost(ctx, conn, *target, headers, std::move(body));
  if (!out) co_return base::Error::Wrap(prefix, out.error());
  co_return std::move(*out);
}

}  // namespace net
