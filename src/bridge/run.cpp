#include "bridge/run.hpp"

#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "bridge/tally.hpp"

namespace bridge {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The task group takes tasks that return nothing, and the follower's error is only the run
// context's end. A named coroutine rather than a coroutine lambda, whose captures would be gone
// after its first suspension.
asio::awaitable<void> follow(propresenter::Client& follower, base::Context ctx, Bridge& b) {
  (void)co_await follower.Run(ctx, [&b](const propresenter::Current& c) { b.onChange(c); });
}

void logAll(const base::Logf& logf, const audio::Health::Lines& lines) {
  for (const std::string& l : lines) logf(l);
}

// The run's audio source, each chunk measured on its way to the pump. `ticker` is rung when a
// chunk brings the ticker's next deadline closer: the first one, or one after a stall.
class WatchedSource final : public audio::Source {
 public:
  WatchedSource(std::shared_ptr<audio::Source> inner, std::shared_ptr<RunTally> tally,
                base::Logf logf, std::shared_ptr<base::Doorbell> ticker)
      : inner_(std::move(inner)),
        tally_(std::move(tally)),
        logf_(std::move(logf)),
        ticker_(std::move(ticker)) {}

  asio::awaitable<base::Result<audio::Chunk>> Next(const base::Context& ctx) override {
    auto chunk = co_await inner_->Next(ctx);
    if (chunk) {
      const Clock::time_point due = tally_->next_tick();
      logAll(logf_, tally_->Chunk(*chunk, Clock::now()));
      if (tally_->next_tick() < due) ticker_->Ring();
    } else {
      // The pump ends on any error.
      tally_->SourceEnded();
    }
    co_return chunk;
  }
  base::Error Close() override { return inner_->Close(); }
  bool live() const override { return inner_->live(); }

 private:
  std::shared_ptr<audio::Source> inner_;
  std::shared_ptr<RunTally> tally_;
  base::Logf logf_;
  std::shared_ptr<base::Doorbell> ticker_;
};

// A connection to the notes server that counts what was written to it. The summary goes to the
// log as soon as the end of the service that the presenter reached has been written.
class CountedConn final : public net::WsConn {
 public:
  CountedConn(std::shared_ptr<net::WsConn> inner, std::shared_ptr<RunTally> tally, base::Logf logf)
      : inner_(std::move(inner)), tally_(std::move(tally)), logf_(std::move(logf)) {}

  asio::awaitable<base::Error> Write(net::MessageKind kind, std::string_view data,
                                     base::Duration limit) override {
    base::Error err = co_await inner_->Write(kind, data, limit);
    if (!err) {
      const bool ended =
          tally_->Wrote(kind == net::MessageKind::kBinary, data, std::chrono::system_clock::now());
      if (ended) logAll(logf_, tally_->Summary(Clock::now()));
    }
    co_return err;
  }
  asio::awaitable<bool> WaitWritable(const base::Context& ctx, base::Doorbell& bell,
                                     Clock::time_point deadline) override {
    return inner_->WaitWritable(ctx, bell, deadline);
  }
  asio::awaitable<net::ReadResult> Read(std::size_t max) override { return inner_->Read(max); }
  asio::awaitable<bool> Close(std::uint16_t code, std::string reason) override {
    return inner_->Close(code, std::move(reason));
  }
  std::optional<net::Flight> InFlight() override { return inner_->InFlight(); }
  void Drop() override { inner_->Drop(); }

 private:
  std::shared_ptr<net::WsConn> inner_;
  std::shared_ptr<RunTally> tally_;
  base::Logf logf_;
};

// The arguments are copies: the dialer that called it may be gone when it resumes.
asio::awaitable<net::DialResult> dialCounted(Dialer inner, std::shared_ptr<RunTally> tally,
                                             base::Logf logf, base::Context ctx,
                                             std::string endpoint, std::string token,
                                             net::DialOptions opts) {
  net::DialResult r = co_await inner(ctx, endpoint, token, opts);
  if (r.conn) r.conn = std::make_shared<CountedConn>(std::move(r.conn), tally, std::move(logf));
  co_return r;
}

// Tells the audio's health that time passes: a source that stalls, the report every 5 minutes.
// Sleeps until the next deadline, or until the source says it has come closer.
asio::awaitable<void> watchAudio(base::Context ctx, std::shared_ptr<RunTally> tally,
                                 base::Logf logf, std::shared_ptr<base::Doorbell> ticker) {
  if (!tally->audio()) co_return;
  for (;;) {
    const base::Wake woke = co_await ticker->WaitUntil(ctx, tally->next_tick());
    if (woke == base::Wake::kDone) co_return;
    logAll(logf, tally->Tick(Clock::now()));
  }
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
  if (!cfg.tally) cfg.tally = std::make_shared<RunTally>();
  const std::shared_ptr<RunTally> tally = cfg.tally;
  tally->Begin(Clock::now(), std::chrono::system_clock::now(),
               RunTally::Parts{.pro = !cfg.pro_url.empty(),
                               .audio = cfg.audio != nullptr,
                               .live_audio = cfg.audio && cfg.audio->live()});
  cfg.on_event = [tally, inner = std::move(cfg.on_event)](const Event& e) {
    tally->Note(e);
    inner(e);
  };
  cfg.dialer = [tally, logf = cfg.logf, inner = std::move(cfg.dialer)](
                   const base::Context& c, const std::string& endpoint, const std::string& token,
                   const net::DialOptions& opts) {
    return dialCounted(inner, tally, logf, c, endpoint, token, opts);
  };
  const auto ticker = std::make_shared<base::Doorbell>(ex);
  if (cfg.audio) cfg.audio = std::make_shared<WatchedSource>(cfg.audio, tally, cfg.logf, ticker);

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
  if (b.cfg().audio) {
    tasks.Spawn(b.pumpAudio(run_ctx));
    tasks.Spawn(watchAudio(run_ctx, tally, b.cfg().logf, ticker));
  }

  co_await b.retryLoop(run_ctx, *endpoint);
  run_ctx.Cancel();
  co_await tasks.Wait();
  tally->Finish(Clock::now());
  logAll(b.cfg().logf, tally->Summary(Clock::now()));
  co_return base::Error();
}

}  // namespace bridge
