#include "bridge/run.hpp"

#include "base/log.hpp"
#include "bridge/bridge.hpp"

namespace bridge {

namespace asio = boost::asio;

namespace {

// The task group takes tasks that return nothing, and the follower's error is only the run
// context's end. A named coroutine rather than a coroutine lambda, whose captures would be gone
// after its first suspension.
asio::awaitable<void> follow(propresenter::Client& follower, base::Context ctx, Bridge& b) {
  (void)co_await follower.Run(ctx, [&b](const propresenter::Current& c) { b.onChange(c); });
}

}  // namespace

asio::awaitable<base::Error> Run(base::Context ctx, Config cfg) {
  if (!cfg.logf) cfg.logf = base::DiscardLogf();
  auto endpoint = bridgeURL(cfg.server_url, cfg.church);
  if (!endpoint) co_return endpoint.error();

  const auto ex = co_await asio::this_coro::executor;
  const base::Context run_ctx = ctx.Child();
  if (!cfg.on_event) cfg.on_event = [](const Event&) {};
  if (!cfg.dialer) cfg.dialer = DialServer;
  Bridge b(ex, std::move(cfg));
  base::TaskGroup tasks(ex);
  propresenter::Client follower = propresenter::New(b.cfg().pro_url);
  if (!b.cfg().pro_url.empty()) {
    follower.logf = b.cfg().logf;
    follower.stall_timeout = b.cfg().pro_stall_timeout;
    follower.on_connect = [&b](bool up) {
      b.cfg().on_event(Event{.kind = EventKind::kProPresenter, .connected = up});
    };
    tasks.Spawn(follow(follower, run_ctx, b));
  }
  if (b.cfg().audio) tasks.Spawn(b.pumpAudio(run_ctx));

  co_await b.retryLoop(run_ctx, *endpoint);
  run_ctx.Cancel();
  co_await tasks.Wait();
  co_return base::Error();
}

}  // namespace bridge
