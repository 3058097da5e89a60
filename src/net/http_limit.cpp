#include "net/http.hpp"

#include <boost/asio/this_coro.hpp>

namespace net {

namespace asio = boost::asio;

asio::awaitable<GetResult> Get(const base::Context& ctx, base::Duration limit,
                               const std::string& url, const Headers& headers, std::size_t max_body,
                               const TransportOptions& opts) {
  const base::Context limited = ctx.WithTimeout(co_await asio::this_coro::executor, limit);
  GetResult r = co_await Get(limited, url, headers, max_body, opts);
  // Ends the deadline's timer now rather than when it would fire.
  limited.Cancel();
  co_return r;
}

}  // namespace net
