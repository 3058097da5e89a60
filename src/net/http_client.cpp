#include "net/http_conn.hpp"

namespace net {

namespace asio = boost::asio;

namespace detail {

template <>
asio::awaitable<base::Error> OpenTransport(const base::Context& ctx, tcp::socket& stream,
                                           const Endpoint& ep, const TransportOptions& opts) {
  co_return co_await ConnectSocket(ctx, stream, ep, opts);
}

asio::awaitable<GetResult> GetPlain(const base::Context& ctx, const Endpoint& ep,
                                    const Headers& headers, std::size_t max_body,
                                    const TransportOptions& opts) {
  auto conn = std::make_shared<HttpConn<tcp::socket>>(opts, co_await asio::this_coro::executor);
  co_return co_await DoGet(ctx, conn, ep, headers, max_body);
}

asio::awaitable<base::Result<StreamedResponse>> PostPlain(const base::Context& ctx,
                                                          const Endpoint& ep,
                                                          const Headers& headers, std::string body,
                                                          const TransportOptions& opts) {
  auto conn = std::make_shared<HttpConn<tcp::socket>>(opts, co_await asio::this_coro::executor);
  co_return co_await DoPost(ctx, conn, ep, headers, std::move(body));
}

}  // namespace detail

asio::awaitable<GetResult> Get(const base::Context& ctx, const std::string& url,
                               const Headers& headers, std::size_t max_body,
                               const TransportOptions& opts) {
  const auto prefix = "GET " + url + ": ";
  auto target = detail::ParseEndpoint(url, "http", "https");
  if (!target) co_return GetResult{std::nullopt, {}, base::Error::Wrap(prefix, target.error())};
  GetResult out;
  // Two separate co_awaits: g++ 12 miscompiles co_await on a conditional of two awaitables.
  if (target->tls) {
    out = co_await detail::GetTls(ctx, *target, headers, max_body, opts);
  } else {
    out = co_await detail::GetPlain(ctx, *target, headers, max_body, opts);
  }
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
  std::optional<base::Result<StreamedResponse>> out;
  if (target->tls) {
    out.emplace(co_await detail::PostTls(ctx, *target, headers, std::move(body), opts));
  } else {
    out.emplace(co_await detail::PostPlain(ctx, *target, headers, std::move(body), opts));
  }
  if (!*out) co_return base::Error::Wrap(prefix, out->error());
  co_return std::move(**out);
}

}  // namespace net
