#include "base/backoff.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "bridge/run.hpp"
#include "net/websocket.hpp"

#include <boost/asio/this_coro.hpp>

namespace bridge {

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kHandshakeLimit = 10s;
constexpr base::Duration kWriteLimit = 5s;
constexpr std::size_t kReadLimit = 32768;

}  // namespace

struct Bridge::ReadState {
  explicit ReadState(const asio::any_io_executor& ex) : done(ex) {}
  bool shutdown = false;  // the server sent "shutdown"
  bool ended = false;     // the reader has stopped
  bool too_big = false;   // ... because a message exceeded the read limit
  base::Event done;
};

Bridge::Bridge(const asio::any_io_executor& ex, Config cfg)
    : ex_(ex),
      cfg_(std::move(cfg)),
      bell_(ex),
      slides_(64, &bell_),
      audio_(20, &bell_),
      ended_(1, &bell_) {}

asio::awaitable<void> Bridge::retryLoop(const base::Context& ctx, const std::string& endpoint) {
  base::Backoff backoff(cfg_.min_backoff, cfg_.max_backoff);
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const base::Error why = co_await connect(ctx, endpoint);
    if (why == ErrStopped()) {
      cfg_.logf("server asked the bridge to stop");
      co_return;
    }
    if (ctx.Done()) co_return;
    const base::Duration wait = backoff.Next(std::chrono::steady_clock::now() - start);
    base::Logfmt(cfg_.logf, "server: disconnected ({}), retrying in {}", why,
                 base::FormatDuration(base::Round(wait, 1ms)));
    raise(Event{.kind = EventKind::kServer, .err = why.message()});
    // Named first: g++ 12 miscompiles a co_await inside an if condition within a loop.
    const base::Error slept = co_await base::Sleep(ctx, wait);
    if (slept) co_return;
  }
}

asio::awaitable<net::DialResult> DialServer(const base::Context& ctx, const std::string& endpoint,
                                            const std::string& token,
                                            const net::DialOptions& opts) {
  net::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  const auto ex = co_await asio::this_coro::executor;
  const base::Context hs = ctx.WithTimeout(ex, kHandshakeLimit);
  net::DialResult dial = co_await net::DialWebSocket(hs, endpoint, headers, opts);
  hs.Cancel();
  co_return dial;
}

asio::awaitable<base::Error> Bridge::connect(const base::Context& ctx,
                                             const std::string& endpoint) {
  net::DialResult dial = co_await DialServer(ctx, endpoint, cfg_.token, cfg_.dial);
  if (!dial.conn) {
    if (dial.status == 401) co_return base::Error::New("server rejected the bridge token");
    if (dial.status == 409) {
      co_return base::Error::New(
          "another bridge is already connected for this church; stop it first (only one bridge "
          "may run per church)");
    }
    co_return dial.err;
  }
  base::Logfmt(cfg_.logf, "server: connected to {}", endpoint);
  raise(Event{.kind = EventKind::kServer, .connected = true});

  auto conn = dial.conn;
  auto st = std::make_shared<ReadState>(ex_);
  base::Spawn(ex_, readLoop(conn, st));
  const auto finish = [&](base::Error why) -> asio::awaitable<base::Error> {
    conn->Drop();
    co_await st->done.Wait();
    co_return why;
  };

  slides_.Clear();
  if (current_) {
    if (auto err = co_await send(*conn, "slide", events::ToJSON(*current_))) {
      co_return co_await finish(err);
    }
  }
  for (;;) {
    // A shutdown is checked before the reader's end, so it is never taken for a lost connection.
    if (st->shutdown) {
      co_await conn->Close(1000, "stopped by server");
      co_return co_await finish(ErrStopped());
    }
    if (ctx.Done()) {
      if (cfg_.end_on_exit) {
        (void)co_await send(*conn, "service_ended",
                            events::ToJSON(events::ServiceEnded{std::chrono::system_clock::now()}));
      }
      co_await conn->Close(1000, "bridge stopping");
      co_return co_await finish(ctx.Err());
    }
    if (st->ended) {
      if (st->too_big) {
        co_await conn->Close(1009, fmt::format("read limited at {} bytes", kReadLimit + 1));
      }
      co_return co_await finish(base::Error::New("connection closed"));
    }
    if (auto chunk = audio_.TryPop()) {
      const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
      if (auto err = co_await conn->Write(net::MessageKind::kBinary, bytes, kWriteLimit)) {
        co_return co_await finish(err);
      }
      continue;
    }
    if (ended_.TryPop()) {
      auto data = events::ToJSON(events::ServiceEnded{std::chrono::system_clock::now()});
      if (auto err = co_await send(*conn, "service_ended", std::move(data))) {
        co_return co_await finish(err);
      }
      continue;
    }
    if (auto slide = slides_.TryPop()) {
      if (auto err = co_await send(*conn, "slide", events::ToJSON(*slide))) {
        co_return co_await finish(err);
      }
      continue;
    }
    (void)co_await bell_.Wait(ctx);
  }
}

asio::awaitable<void> Bridge::readLoop(std::shared_ptr<net::WsConn> conn,
                                       std::shared_ptr<ReadState> st) {
  for (;;) {
    net::ReadResult r = co_await conn->Read(kReadLimit);
    if (!r.message) {
      st->too_big = r.end == net::ReadEnd::kTooBig;
      break;
    }
    if (r.message->kind != net::MessageKind::kText) continue;
    auto env = events::Decode(r.message->data);
    if (env && env->type == "shutdown") {
      st->shutdown = true;
      break;
    }
  }
  st->ended = true;
  bell_.Ring();
  st->done.Set();
}

asio::awaitable<base::Error> Bridge::send(net::WsConn& conn, const std::string& type,
                                          boost::json::value data) {
  const std::string text = events::Encode(events::Wrap(type, std::move(data)));
  co_return co_await conn.Write(net::MessageKind::kText, text, kWriteLimit);
}

asio::awaitable<void> Bridge::pumpAudio(base::Context ctx) {
  for (;;) {
    auto chunk = co_await cfg_.audio->Next(ctx);
    if (!chunk) {
      if (chunk.error() == base::ErrEOF()) {
        cfg_.logf("audio: source finished");
      } else if (!ctx.Done()) {
        base::Logfmt(cfg_.logf, "audio: {}", chunk.error());
      }
      co_return;
    }
    audio_.TryPush(std::move(*chunk));
  }
}

}  // namespace bridge
