/*
 * Carries HTTP requests over TLS: GetTls and PostTls each build a fresh connection object over a
 * TlsStream and hand it to DoGet or DoPost, while the OpenTransport specialisation connects TCP
 * and then runs the TLS handshake.
 */
#include "net/dial_tls.hpp"
#include "net/http_conn.hpp"

namespace net::detail {

template <>
asio::awaitable<base::Error> OpenTransport(const base::Context& ctx, TlsStream& stream,
                                           const Endpoint& ep, const TransportOptions& opts) {
  if (auto err = co_await ConnectSocket(ctx, stream.next_layer(), ep, opts)) co_return err;
  // Takes the host, not ep.authority, which may carry a port or the brackets of an IPv6 address.
  co_return co_await TlsHandshake(ctx, stream, ep.host);
}

asio::awaitable<GetResult> GetTls(const base::Context& ctx, const Endpoint& ep,
                                  const Headers& headers, std::size_t max_body,
                                  const TransportOptions& opts) {
  auto conn = std::make_shared<HttpConn<TlsStream>>(opts, co_await asio::this_coro::executor,
                                                    TlsClientContext());
  co_return co_await DoGet(ctx, conn, ep, headers, max_body);
}

asio::awaitable<base::Result<StreamedResponse>> PostTls(const base::Context& ctx,
                                                        const Endpoint& ep, const Headers& headers,
                                                        std::string body,
                                                        const TransportOptions& opts) {
  auto conn = std::make_shared<HttpConn<TlsStream>>(opts, co_await asio::this_coro::executor,
                                                    TlsClientContext());
  // ctx, ep and headers are references, so they must outlive the awaitable; body is the
  // coroutine's own and can be moved.
  co_return co_await DoPost(ctx, conn, ep, headers, std::move(body));
}

}  // namespace net::detail
