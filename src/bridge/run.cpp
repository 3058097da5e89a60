#include "bridge/run.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/bridge.hpp"

namespace bridge {

namespace asio = boost::asio;

const base::Error& ErrStopped() {
  static const base::Error e = base::Error::New("stopped by server");
  return e;
}

namespace {

// The notes server's address for `church` under `server`, over WebSocket or HTTP, with `tail`
// after the church's segment.
base::Result<std::string> notesURL(std::string_view server, std::string_view church,
                                   bool websocket, std::string_view tail) {
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) {
    return base::Error::Wrap("bad server URL: ", base::Errorf("parse {}: {}", base::Quote(server),
                                                              parsed.error().message()));
  }
  boost::urls::url u = *parsed;
  switch (u.scheme_id()) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::http:
      u.set_scheme_id(websocket ? boost::urls::scheme::ws : boost::urls::scheme::http);
      break;
    case boost::urls::scheme::wss:
    case boost::urls::scheme::https:
      u.set_scheme_id(websocket ? boost::urls::scheme::wss : boost::urls::scheme::https);
      break;
    default:
      return base::Error::New("server URL must start with ws://, wss://, http:// or https://");
  }
  if (church.empty()) return base::Error::New("church is required");
  std::string path(base::TrimTrailingSlashes(u.encoded_path()));
  path += "/api/v1/bridge/";
  path += base::EscapeSegment(church);
  path += tail;
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

}  // namespace

base::Result<std::string> bridgeURL(std::string_view server, std::string_view church) {
  return notesURL(server, church, true, "");
}

base::Result<std::string> statsURL(std::string_view server, std::string_view church) {
  return notesURL(server, church, false, "/stats");
}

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
