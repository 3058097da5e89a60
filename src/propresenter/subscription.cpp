/*
 * Opens the update stream with a POST and returns either its open body or the text of a refusal.
 * ProbeHeartbeat builds on Subscribe: it asks for the full set of items, feeds the body through
 * ReadUpdates, and stops at the first heartbeat or when its time is up.
 */
#include "propresenter/subscription.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "net/http.hpp"
#include "propresenter/updates.hpp"

namespace propresenter {

namespace asio = boost::asio;

namespace {

// 64 << 10 is 65536 bytes; a longer refusal is cut there, which bounds the memory it can take.
constexpr std::size_t kRefusalMaxBody = 64 << 10;

// The first `max` bytes of `r`, up to its end or its first failure.
asio::awaitable<std::string> ReadAll(const base::Context& ctx, stream::ByteStream& r,
                                     std::size_t max) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < max) {
    auto n = co_await r.ReadSome(ctx, buf);
    if (!n) break;
    // The last read may overshoot: with 65000 bytes held and 4096 read, only 536 are appended.
    out.append(reinterpret_cast<const char*>(buf), std::min(*n, max - out.size()));
  }
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<Subscription>> Subscribe(const base::Context& ctx,
                                                      const std::string& base_url,
                                                      const Items& items) {
  net::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  base::Result<net::StreamedResponse> res =
      co_await net::PostStream(ctx, base_url + "/v1/status/updates", headers, UpdatesBody(items));
  if (!res) co_return res.error();
  Subscription sub{.status = res->status};
  // With 200 the caller takes over the body and must close it; otherwise it is read and closed
  // here.
  if (res->status == 200) {
    sub.body = std::move(res->body);
  } else {
    sub.refusal = co_await ReadAll(ctx, *res->body, kRefusalMaxBody);
    (void)res->body->Close();
  }
  co_return sub;
}

asio::awaitable<base::Result<Heartbeat>> ProbeHeartbeat(const base::Context& ctx,
                                                        const std::string& base_url,
                                                        base::Duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  // The limit starts before the request, so a slow answer leaves less time for the heartbeat to
  // come.
  const base::Context watch = ctx.WithTimeout(ex, limit);
  base::Result<Subscription> sub = co_await Subscribe(watch, base_url, kSubscribedItems);
  if (!sub || sub->status != 200) {
    watch.Cancel();
    if (!sub) co_return sub.error();
    if (sub->status >= 400 && sub->status <= 499) co_return Heartbeat::kRefused;
    co_return base::Errorf("status/updates: HTTP {}", sub->status);
  }
  bool arrived = false;
  (void)co_await ReadUpdates(watch, *sub->body, [&](Update u) -> asio::awaitable<void> {
    if (ItemName(u.url) == kHeartbeatItem) {
      arrived = true;
      // Cancelling makes the next wait for bytes fail, which ends ReadUpdates; records already
      // buffered still pass through here first.
      watch.Cancel();
    }
    co_return;
  });
  watch.Cancel();
  (void)sub->body->Close();
  // How the reading ended does not matter: a timeout, a normal end and a bad record all count as
  // silent unless a heartbeat came before.
  co_return arrived ? Heartbeat::kArrives : Heartbeat::kSilent;
}

}  // namespace propresenter
