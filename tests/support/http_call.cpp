/*
 * Sends one HTTP request over a new TCP connection and collects the whole reply, either as a
 * coroutine or, for plain code, by running the event loop until it is done. HttpCall takes the URL
 * apart, then resolves, connects, writes and reads in turn, returning at the first step that
 * fails. A single timer spans all the steps and ends a pending one by cancelling the resolver and
 * closing the socket. Call spawns Store, which leaves HttpCall's result in a shared slot, and
 * turns the loop until that slot is filled.
 */
#include "support/http_call.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "support/run_until.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes each step return its error code as the first element instead of throwing, so that the
// failure can name the step.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kLimit = 20s;

bool Has(const net::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

// Holds a share of `out`, so the slot outlives a Call that has given up while this coroutine is
// still suspended.
asio::awaitable<void> Store(std::shared_ptr<std::optional<base::Result<HttpReply>>> out,
                            std::string method, std::string url, net::Headers headers,
                            std::string body) {
  out->emplace(
      co_await HttpCall(std::move(method), std::move(url), std::move(headers), std::move(body)));
}

}  // namespace

// Only `name` is lowered here: the match relies on HttpCall having stored the names in lower case.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  const auto want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

asio::awaitable<base::Result<HttpReply>> HttpCall(std::string method, std::string url,
                                                  net::Headers headers, std::string body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return base::Errorf("bad URL {}: {}", url, parsed.error().message());
  // A view into `url`, which therefore must stay unmoved and unchanged until the request is built.
  const boost::urls::url_view u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    co_return base::Errorf("bad URL {}: scheme must be http", url);
  }
  const std::string host = u.host_address();
  const std::string port = u.has_port() ? std::string(u.port()) : "80";
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  const auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which can still run after this coroutine has returned and its
  // locals are gone.
  auto sock = std::make_shared<tcp::socket>(ex);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex, kLimit);
  deadline.async_wait([sock, resolver, timed_out](boost::system::error_code ec) {
    // The wait was cancelled, as happens when HttpCall returns and destroys the timer.
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  // A step cut short by the timer reports only an aborted operation, so the flag is looked at
  // first. It reads `method` and `url` by reference, so neither may be moved from above the last
  // use.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    if (*timed_out) return base::Errorf("{} {}: no answer within 20s", method, url);
    return base::Errorf("{}: {}", step, ec.message());
  };

  auto [rec, results] = co_await resolver->async_resolve(host, port, kAwait);
  if (rec) co_return fail(fmt::format("dial {}:{}", host, port), rec);
  auto [cec, ep] = co_await asio::async_connect(*sock, results, kAwait);
  if (cec) co_return fail(fmt::format("dial {}:{}", host, port), cec);

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (!Has(headers, "Host")) req.set(http::field::host, u.encoded_host_and_port());
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!Has(headers, "Connection")) req.set(http::field::connection, "close");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the line that sets it.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(*sock, req, kAwait);
  if (wec) co_return fail("write request", wec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default cap on the body size, which would fail a large reply.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(*sock, buf, parser, kAwait);
  if (ec) co_return fail("read response", ec);
  HttpReply reply;
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    reply.headers.emplace_back(base::ToLower(f.name_string()), std::string(f.value()));
  }
  reply.body = res.body();
  co_return reply;
}

base::Result<HttpReply> Call(asio::io_context& io, std::string method, std::string url,
                             net::Headers headers, std::string body) {
  auto out = std::make_shared<std::optional<base::Result<HttpReply>>>();
  // Built before the strings are moved into Store, for the message below.
  const auto what = method + " " + url;
  asio::co_spawn(io,
                 Store(out, std::move(method), std::move(url), std::move(headers), std::move(body)),
                 asio::detached);
  // HttpCall gives up by itself; this only guards against a loop that stopped turning.
  if (!RunUntil(
          io, [&] { return out->has_value(); }, kLimit + 5s)) {
    return base::Errorf("{}: did not finish", what);
  }
  return std::move(**out);
}

}  // namespace support
