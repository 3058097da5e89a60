#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "net/http_conn.hpp"

namespace net {

namespace detail {

template <>
asio::awaitable<base::Error> OpenTransport(const base::Context& ctx, tcp::socket& stream,
                                           const Endpoint& ep) {
  co_return co_await ConnectSocket(ctx, stream, ep);
}

asio::awaitable<GetResult> GetPlain(const base::Context& ctx, const Endpoint& ep,
                                    const Headers& headers, std::size_t max_body) {
  auto conn = std::make_shared<HttpConn<tcp::socket>>(co_await asio::this_coro::executor);
  co_return co_await DoGet(ctx, conn, ep, headers, max_body);
}

asio::awaitable<base::Result<StreamedResponse>> PostPlain(const base::Context& ctx,
                                                          const Endpoint& ep,
                                                          const Headers& headers,
                                                          std::string body) {
  auto conn = std::make_shared<HttpConn<tcp::socket>>(co_await asio::this_coro::executor);
  co_return co_await DoPost(ctx, conn, ep, headers, std::move(body));
}

}  // namespace detail

namespace {

struct Target {
  detail::Endpoint ep;
  bool tls = false;
};

base::Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Errorf("bad URL: {}", parsed.error().message());
  const boost::urls::url_view u = *parsed;
  Target t;
  t.tls = u.scheme_id() == boost::urls::scheme::https;
  if (!t.tls && u.scheme_id() != boost::urls::scheme::http) {
    return base::Errorf("unsupported scheme {}", base::Quote(u.scheme()));
  }
  t.ep.host = u.host_address();
  if (t.ep.host.empty()) return base::Errorf("bad URL: no host");
  t.ep.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.ep.authority = u.encoded_host_and_port();
  t.ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.ep.target += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

asio::awaitable<GetResult> Get(const base::Context& ctx, const std::string& url,
                               const Headers& headers, std::size_t max_body) {
  const auto prefix = "GET " + url + ": ";
  auto target = ParseTarget(url);
  if (!target) co_return GetResult{std::nullopt, {}, base::Error::Wrap(prefix, target.error())};
  GetResult out;
  // Two separate co_awaits: g++ 12 miscompiles co_await on a conditional of two awaitables.
  if (target->tls) {
    out = co_await detail::GetTls(ctx, target->ep, headers, max_body);
  } else {
    out = co_await detail::GetPlain(ctx, target->ep, headers, max_body);
  }
  if (out.err) out.err = base::Error::Wrap(prefix, out.err);
  co_return out;
}

asio::awaitable<base::Result<StreamedResponse>> PostStream(const base::Context& ctx,
                                                           const std::string& url,
                                                           const Headers& headers,
                                                           std::string body) {
  const auto prefix = "POST " + url + ": ";
  auto target = ParseTarget(url);
  if (!target) co_return base::Error::Wrap(prefix, target.error());
  std::optional<base::Result<StreamedResponse>> out;
  if (target->tls) {
    out.emplace(co_await detail::PostTls(ctx, target->ep, headers, std::move(body)));
  } else {
    out.emplace(co_await detail::PostPlain(ctx, target->ep, headers, std::move(body)));
  }
  if (!*out) co_return base::Error::Wrap(prefix, out->error());
  co_return std::move(**out);
}

}  // namespace net
