#include "propresenter/subscription.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "net/http.hpp"
#include "propresenter/items.hpp"
#include "propresenter/updates.hpp"

namespace propresenter {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRefusalMaxBody = 64 << 10;

// The first `max` bytes of `r`, up to its end or its first failure.
asio::awaitable<std::string> ReadAll(const base::Context& ctx, stream::ByteStream& r,
                                     std::size_t max) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < max) {
    auto n = co_await r.ReadSome(ctx, buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), std::min(*n, max - out.size()));
  }
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<Subscription>> Subscribe(const base::Context& ctx,
                                                      const std::string& base_url, bool heartbeat) {
  net::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  std::string body(heartbeat ? kUpdatesBody : kUpdatesBodyWithoutHeartbeat);
  base::Result<net::StreamedResponse> res =
      co_await net::PostStream(ctx, base_url + "/v1/status/updates", headers, std::move(body));
  if (!res) co_return res.error();
  if (res->status == 400 && heartbeat) {
    // ProPresenter refuses a subscription naming an item it does not know, and lists the names.
    const std::string refusal = co_await ReadAll(ctx, *res->body, kRefusalMaxBody);
    if (RefusesHeartbeat(refusal)) co_return Subscription{.heartbeat_refused = true};
  }
  if (res->status != 200) co_return base::Errorf("status/updates: HTTP {}", res->status);
  co_return Subscription{.body = std::move(res->body)};
}

asio::awaitable<base::Result<Heartbeat>> ProbeHeartbeat(const base::Context& ctx,
                                                        const std::string& base_url,
                                                        base::Duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  const base::Context watch = ctx.WithTimeout(ex, limit);
  base::Result<Subscription> sub = co_await Subscribe(watch, base_url, true);
  if (!sub) {
    watch.Cancel();
    co_return sub.error();
  }
  if (sub->heartbeat_refused) {
    watch.Cancel();
    co_return Heartbeat::kRefused;
  }
  bool arrived = false;
  (void)co_await ReadUpdates(watch, *sub->body, [&](Update u) -> asio::awaitable<void> {
    if (ItemName(u.url) == kHeartbeatItem) {
      arrived = true;
      watch.Cancel();
    }
    co_return;
  });
  watch.Cancel();
  (void)sub->body->Close();
  co_return arrived ? Heartbeat::kArrives : Heartbeat::kSilent;
}

}  // namespace propresenter
