#include "base/log.hpp"
#include "base/retry.hpp"
#include "bridge/bridge.hpp"
#include "bridge/run.hpp"
#include "bridge/server.hpp"
#include "net/websocket.hpp"

namespace bridge {

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kWriteLimit = 5s;
constexpr std::size_t kReadLimit = 32768;

}  // namespace

struct Bridge::ReadState {
  explicit ReadState(const asio::any_io_executor& ex) : done(ex) {}
  bool shutdown = false;  // the server sent "shutdown"
  bool ended = false;     // the reader has stopped
  bool too_big = false;   // ... because a message exceeded the read limit
  bool clean = false;     // ... because the server closed with a closing handshake
  base::OneShot done;
};

Bridge::Bridge(const asio::any_io_executor& ex, Config cfg)
    : ex_(ex),
      cfg_(std::move(cfg)),
      bell_(ex),
      slides_(64, &bell_),
      audio_(20, &bell_),
      ended_(1, &bell_) {}

asio::awaitable<void> Bridge::retryLoop(const base::Context& ctx, const std::string& endpoint) {
  co_await base::RetryLoop(
      ctx, cfg_.min_backoff, cfg_.max_backoff, "server", cfg_.logf,
      [&]() -> asio::awaitable<base::Attempt> {
        const base::Error why = co_await connect(ctx, endpoint);
        if (why == ErrStopped()) {
          cfg_.logf("server asked the bridge to stop");
          co_return base::Attempt{.why = why, .stop = true};
        }
        co_return base::Attempt{.why = why};
      },
      [this](const base::Error& why) {
        raise(Event{.kind = EventKind::kServer, .err = why.message()});
      });
}

asio::awaitable<base::Error> Bridge::connect(const base::Context& ctx,
                                             const std::string& endpoint) {
  net::DialResult dial = co_await DialServer(ctx, endpoint, cfg_.token, cfg_.dial);
  if (!dial.conn) co_return dial.err;
  base::Logfmt(cfg_.logf, "server: connected to {}", endpoint);
  raise(Event{.kind = EventKind::kServer, .connected = true});

  auto conn = dial.conn;
  auto st = std::make_shared<ReadState>(ex_);
  base::Spawn(ex_, readLoop(conn, st));
  connected_ = true;
  const auto finish = [&](base::Error why) -> asio::awaitable<base::Error> {
    conn->Drop();
    co_await st->done.Wait();
    connected_ = false;
    // An end of service stays owed only when this connection failed soon after carrying it: not
    // after our own close (a stop, the server's shutdown), nor after the server closed in order.
    const bool failed = !(why == ErrStopped() || ctx.Done() || st->clean);
    if (unconfirmed_end_ &&
        (!failed ||
         std::chrono::steady_clock::now() - unconfirmed_end_->written > cfg_.end_resend_within)) {
      unconfirmed_end_.reset();
    }
    co_return why;
  };

  slides_.Clear();
  if (current_) {
    auto data = events::ToJSON(*current_);
    const base::Error err = co_await send(*conn, events::kSlideType, std::move(data));
    if (err) co_return co_await finish(err);
  }
  if (unconfirmed_end_) {
    // Its original time: it tells when the service ended, not when this connection came.
    unconfirmed_end_->written = std::chrono::steady_clock::now();
    auto data = events::ToJSON(unconfirmed_end_->end);
    const base::Error err = co_await send(*conn, events::kServiceEndedType, std::move(data));
    if (err) co_return co_await finish(err);
  }
  // While audio waits for the link: since when. Work that comes meanwhile does not restart it.
  std::optional<std::chrono::steady_clock::time_point> audio_waits;
  // The values of co_await expressions are named before they are tested: g++ 12 can miscompile a
  // co_await inside a condition within a loop.
  for (;;) {
    // A shutdown is checked before the reader's end, so it is never taken for a lost connection.
    if (st->shutdown) {
      co_await conn->Close(1000, "stopped by server");
      co_return co_await finish(ErrStopped());
    }
    if (ctx.Done()) {
      if (cfg_.end_on_exit) {
        auto data = events::ToJSON(events::ServiceEnded{std::chrono::system_clock::now()});
        (void)co_await send(*conn, events::kServiceEndedType, std::move(data));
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
    // Slides first: they are small and rare, so they cost the audio nothing, and one shown before
    // the end of the service still goes before it.
    if (auto slide = slides_.TryPop()) {
      auto data = events::ToJSON(*slide);
      const base::Error err = co_await send(*conn, events::kSlideType, std::move(data));
      if (err) co_return co_await finish(err);
      continue;
    }
    if (ended_.TryPop()) {
      unconfirmed_end_ = SentEnd{events::ServiceEnded{std::chrono::system_clock::now()},
                                 std::chrono::steady_clock::now()};
      auto data = events::ToJSON(unconfirmed_end_->end);
      const base::Error err = co_await send(*conn, events::kServiceEndedType, std::move(data));
      if (err) co_return co_await finish(err);
      continue;
    }
    if (!audio_.empty()) {
      // A chunk is written only when the kernel holds few unsent bytes, so a slide that comes
      // next never waits behind more. What the link cannot carry waits in the audio queue, whose
      // rule drops what is too much. Any other work wakes the wait.
      if (!audio_waits) audio_waits = std::chrono::steady_clock::now();
      const auto deadline = *audio_waits + kWriteLimit;
      const bool writable = co_await conn->WaitWritable(ctx, bell_, deadline);
      if (writable) {
        audio_waits.reset();
        auto chunk = audio_.TryPop();
        const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        const base::Error err = co_await conn->Write(net::MessageKind::kBinary, bytes, kWriteLimit);
        if (err) co_return co_await finish(err);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // Nothing left the kernel's small queue for the whole write limit: as a write that timed
        // out, the connection is dropped.
        co_return co_await finish(
            base::Errorf("write: timed out after {}", base::FormatDuration(kWriteLimit)));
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
      st->clean = r.clean;
      break;
    }
    if (r.message->kind != net::MessageKind::kText) continue;
    auto env = events::Decode(r.message->data);
    if (env && env->type == events::kShutdownType) {
      st->shutdown = true;
      break;
    }
  }
  st->ended = true;
  bell_.Ring();
  st->done.Set();
}

asio::awaitable<base::Error> Bridge::send(net::WsConn& conn, std::string_view type,
                                          boost::json::value data) {
  const std::string text = events::Encode(events::Wrap(std::string(type), std::move(data)));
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
    const bool taken = audio_.TryPush(std::move(*chunk));
    noteAudio(taken);
  }
}

void Bridge::noteAudio(bool taken) {
  const auto now = std::chrono::steady_clock::now();
  // During an outage the queue keeps the first chunks by its rule; only while connected does a
  // full queue mean the link is too slow.
  if (!taken && connected_) {
    ++drops_;
    if (!drops_since_) drops_since_ = now;
  }
  if (drops_since_ && now - *drops_since_ >= cfg_.audio_drop_report) {
    base::Logfmt(cfg_.logf,
                 "audio: the link to the notes server is slower than the audio; {} chunks dropped "
                 "in the last {}",
                 drops_, base::FormatDuration(cfg_.audio_drop_report));
    drops_ = 0;
    drops_since_.reset();
  }
}

}  // namespace bridge
