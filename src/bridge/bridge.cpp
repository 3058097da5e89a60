#include "bridge/bridge.hpp"

#include <variant>

#include "base/log.hpp"
#include "base/retry.hpp"
#include "base/text.hpp"
#include "bridge/server.hpp"
#include "bridge/tally.hpp"
#include "bridge/tracking.hpp"
#include "net/websocket.hpp"

namespace bridge {

namespace asio = boost::asio;

struct Bridge::ReadState {
  explicit ReadState(const asio::any_io_executor& ex) : done(ex) {}
  Outbox::Reader seen = Outbox::Reader::kReading;
  base::OneShot done;
};

namespace {

Outbox::Facts FactsOf(const base::Context& ctx, Outbox::Reader reader) {
  return Outbox::Facts{.reader = reader, .stopped = ctx.Err()};
}

Outbox::Now Now() {
  return Outbox::Now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

// How long a stop keeps trying to deliver an owed end of service, and how often it dials.
constexpr base::Duration kLastTry = std::chrono::seconds(3);
constexpr base::Duration kLastTryEvery = std::chrono::milliseconds(250);

asio::awaitable<void> cancelAfter(base::Context ctx, base::Duration d) {
  (void)co_await base::Sleep(ctx, d);
  ctx.Cancel();
}

}  // namespace

Bridge::Bridge(const asio::any_io_executor& ex, Config cfg)
    : ex_(ex),
      cfg_(std::move(cfg)),
      bell_(ex),
      outbox_(Outbox::Settings{.end_on_exit = cfg_.end_on_exit, .audio_budget = cfg_.audio_budget},
              &bell_) {}

asio::awaitable<void> Bridge::retryLoop(const base::Context& ctx, const std::string& endpoint) {
  bool shut_down = false;
  const base::Context::Hook stopping = ctx.OnDone([this] { onStop(); });
  co_await base::RetryLoop(
      ctx, cfg_.min_backoff, cfg_.max_backoff, "server", cfg_.logf,
      [&]() -> asio::awaitable<base::Attempt> {
        const base::Error why = co_await connect(ctx, endpoint);
        if (why == ErrStopped()) {
          cfg_.logf("server asked the bridge to stop");
          shut_down = true;
          co_return base::Attempt{.why = why, .stop = true};
        }
        co_return base::Attempt{.why = why};
      },
      [this](const base::Error& why) {
        raise(Event{.kind = EventKind::kServer, .err = why.message()});
      });
  // The server that asked the bridge to stop is not called again.
  if (!shut_down) co_await lastTry(ctx, endpoint);
  grace_.Cancel();
}

void Bridge::onStop() {
  // Nothing owed: a stop returns at once, abandoning a handshake under way. Owed: that handshake
  // counts as the first try.
  if (!outbox_.Stop(Now())) {
    grace_.Cancel();
    return;
  }
  base::Spawn(ex_, cancelAfter(grace_, kLastTry));
}

// A stop a few seconds slower is better than a service that never ends on the notes server.
asio::awaitable<void> Bridge::lastTry(const base::Context& ctx, const std::string& endpoint) {
  while (outbox_.owes_end() && !grace_.Done()) {
    (void)co_await connect(ctx, endpoint);
    if (!outbox_.owes_end()) co_return;
    const base::Error slept = co_await base::Sleep(grace_, kLastTryEvery);
    if (slept) break;
  }
  if (outbox_.owes_end()) {
    cfg_.logf(
        "server: the end of the service was not delivered (the notes server was unreachable)");
  }
}

// Carries out what the outbox says until the connection ends. The values of co_await expressions
// are named before they are tested, and the event records handed to co_awaited calls are named
// first: g++ 12 can miscompile either.
asio::awaitable<base::Error> Bridge::connect(const base::Context& ctx,
                                             const std::string& endpoint) {
  net::DialResult dial = co_await cfg_.dialer(grace_, endpoint, cfg_.token, cfg_.dial);
  if (!dial.conn) co_return dial.err;
  base::Logfmt(cfg_.logf, "server: connected to {}", endpoint);
  raise(Event{.kind = EventKind::kServer, .connected = true});

  auto conn = dial.conn;
  auto st = std::make_shared<ReadState>(ex_);
  base::Spawn(ex_, readLoop(conn, st));
  outbox_.Begin(current_);
  base::Error why;
  bool close_answered = false;
  while (!why) {
    Outbox::Facts facts = FactsOf(ctx, st->seen);
    if (outbox_.wants_reading()) {
      if (const auto f = conn->InFlight()) {
        facts.unacked = f->unacked;
        facts.written = f->written;
        facts.srtt = f->srtt;
      }
    }
    Outbox::Action next = outbox_.Next(facts, Now());
    if (auto* w = std::get_if<Outbox::WriteSlide>(&next)) {
      auto data = events::ToJSON(*w->slide);
      why = co_await send(*conn, events::kSlideType, std::move(data));
    } else if (auto* e = std::get_if<Outbox::WriteEnd>(&next)) {
      auto data = events::ToJSON(e->end);
      why = co_await send(*conn, events::kServiceEndedType, std::move(data));
    } else if (auto* ww = std::get_if<Outbox::WaitWritable>(&next)) {
      // Any other work rings the same bell and ends the wait.
      const bool writable = co_await conn->WaitWritable(ctx, bell_, ww->deadline);
      outbox_.Writable(writable);
    } else if (auto* c = std::get_if<Outbox::WriteChunk>(&next)) {
      const std::string_view bytes(reinterpret_cast<const char*>(c->chunk.data()), c->chunk.size());
      why = co_await conn->Write(net::MessageKind::kBinary, bytes, kWriteLimit);
    } else if (auto* cl = std::get_if<Outbox::Close>(&next)) {
      if (cl->end_first) {
        auto data = events::ToJSON(*cl->end_first);
        (void)co_await send(*conn, events::kServiceEndedType, std::move(data));
      }
      close_answered = co_await conn->Close(cl->code, cl->reason);
      why = cl->why;
    } else if (auto* f = std::get_if<Outbox::Fail>(&next)) {
      why = f->why;
    } else if (auto until = std::get<Outbox::Sleep>(next).until) {
      (void)co_await bell_.WaitUntil(ctx, *until);
    } else {
      (void)co_await bell_.Wait(ctx);
    }
  }
  conn->Drop();
  co_await st->done.Wait();
  outbox_.Ended(close_answered);
  co_return why;
}

asio::awaitable<void> Bridge::readLoop(std::shared_ptr<net::WsConn> conn,
                                       std::shared_ptr<ReadState> st) {
  for (;;) {
    net::ReadResult r = co_await conn->Read(kReadLimit);
    if (!r.message) {
      st->seen = r.end == net::ReadEnd::kTooBig ? Outbox::Reader::kTooBig
                 : r.clean                      ? Outbox::Reader::kClosedInOrder
                                                : Outbox::Reader::kLost;
      break;
    }
    if (r.message->kind != net::MessageKind::kText) continue;
    auto env = events::Decode(r.message->data);
    if (env && env->type == events::kShutdownType) {
      st->seen = Outbox::Reader::kShutdown;
      break;
    }
  }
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
    const bool taken = outbox_.OfferChunk(std::move(*chunk));
    if (cfg_.tally) cfg_.tally->Queued(taken);
    noteAudio(taken);
  }
}

void Bridge::noteAudio(bool taken) {
  const auto now = std::chrono::steady_clock::now();
  // During an outage the queue keeps the first chunks by its rule; only while connected does a
  // full queue mean the link is too slow.
  if (!taken && outbox_.connected()) {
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

void Bridge::onChange(const propresenter::Current& c) {
  const Selection sel = cfg_.selection ? cfg_.selection() : Selection{};
  Decision d = Decide(c, sel, at_end_, current_.get(), ended_on_ ? &*ended_on_ : nullptr,
                      std::chrono::system_clock::now());
  at_end_ = d.at_end;
  if (ended_on_ && c != *ended_on_) ended_on_.reset();
  if (std::holds_alternative<Decision::End>(d.what)) {
    // A reconnection after the end must not resend the last slide, nor a report of this screen
    // send it.
    current_.reset();
    ended_on_ = c;
    cfg_.logf("end of service (moved past the end marker)");
    outbox_.OfferEnd();
    raise(Event{.kind = EventKind::kEnded});
  } else if (auto* send = std::get_if<Decision::Send>(&d.what)) {
    current_ = std::move(send->slide);
    base::Logfmt(cfg_.logf, "slide #{} {}", current_->index, base::QuoteN(current_->text, 50));
    raise(Event{.kind = EventKind::kSlide, .slide = current_});
    outbox_.OfferSlide(current_);
  }
}

}  // namespace bridge
