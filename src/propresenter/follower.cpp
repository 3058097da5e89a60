#include "propresenter/follower.hpp"

#include "base/retry.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "net/http.hpp"
#include "propresenter/items.hpp"
#include "propresenter/pacer.hpp"
#include "propresenter/subscription.hpp"
#include "stream/byte_stream.hpp"

namespace propresenter {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr base::Duration kItemLimit = 5s;
constexpr std::size_t kItemMaxBody = 4 << 20;

}  // namespace

// What the reader task and the connection loop share. The reader hands each update over and
// waits until the loop has taken it: nothing piles up between them.
struct Client::Handover {
  explicit Handover(const asio::any_io_executor& ex) : loop(ex), taken(ex) {}
  std::optional<Update> pending;
  bool read_done = false;
  base::Error read_err;
  base::Doorbell loop;   // rung for the loop: an update or the reader's end
  base::Doorbell taken;  // rung for the reader: the loop took the update
};

asio::awaitable<void> Client::readLoop(base::Context ctx, std::shared_ptr<stream::ByteStream> body,
                                       std::shared_ptr<Handover> h) {
  base::Error err = co_await ReadUpdates(ctx, *body, [&](Update u) -> asio::awaitable<void> {
    h->pending = std::move(u);
    h->loop.Ring();
    // Given up when the connection ends first.
    while (h->pending && !ctx.Done()) (void)co_await h->taken.Wait(ctx);
  });
  h->read_done = true;
  h->read_err = err;
  h->loop.Ring();
}

Client New(std::string_view base_url) {
  Client c;
  c.base_url = std::string(base::TrimTrailingSlashes(base_url));
  return c;
}

asio::awaitable<base::Error> Client::Run(base::Context ctx,
                                         std::function<void(const Current&)> on_change) {
  co_await base::RetryLoop(ctx, min_backoff, max_backoff, "propresenter", logf,
                           [&]() -> asio::awaitable<base::Attempt> {
                             const base::Error why = co_await follow(ctx, on_change);
                             co_return base::Attempt{.why = why};
                           });
  co_return ctx.Err();
}

asio::awaitable<base::Result<std::string>> Client::get(const base::Context& ctx,
                                                       std::string_view path) {
  const std::string url = base_url + "/v1/" + std::string(path);
  net::GetResult r = co_await net::Get(ctx, kItemLimit, url, {}, kItemMaxBody);
  if (!r.status) co_return r.err;
  switch (*r.status) {
    case 200:
      if (r.err) co_return r.err;
      if (base::TrimSpace(r.body).empty()) co_return std::string("null");
      co_return std::move(r.body);
    case 204:
      co_return std::string("null");
    default:
      co_return base::Errorf("GET {}: HTTP {}", path, *r.status);
  }
}

asio::awaitable<base::Error> Client::readItems(const base::Context& ctx, State& st) {
  for (const std::string_view item : kFollowedItems) {
    auto answer = co_await get(ctx, item);
    if (!answer) co_return answer.error();
    if (auto err = st.apply(Update{std::string(item), std::move(*answer)}).err) {
      co_return base::Error::Wrap(fmt::format("decode {}: ", item), err);
    }
  }
  co_return base::Error();
}

asio::awaitable<base::Result<std::unique_ptr<stream::ByteStream>>> Client::subscribe(
    const base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The answer's head is awaited no longer than a silent stream would be.
    const base::Context head = ctx.WithTimeout(ex, stall_timeout);
    base::Result<Subscription> sub = co_await Subscribe(head, base_url, !heartbeat_refused_);
    head.Cancel();
    if (!sub) co_return sub.error();
    if (!sub->heartbeat_refused) co_return std::move(sub->body);
    heartbeat_refused_ = true;
    log("propresenter: ProPresenter refused the timer/system_time heartbeat; quiet stretches are "
        "now checked by asking for the slide");
  }
}

asio::awaitable<base::Error> Client::follow(const base::Context& ctx,
                                            const std::function<void(const Current&)>& on_change) {
  const auto ex = co_await asio::this_coro::executor;
  const base::Context conn = ctx.Child();
  State st;
  const base::Error unread = co_await readItems(conn, st);
  if (unread) co_return unread;

  auto stream = co_await subscribe(conn);
  if (!stream) co_return stream.error();
  std::shared_ptr<stream::ByteStream> body = std::move(*stream);

  log(fmt::format("propresenter: connected to {}", base_url));
  if (on_connect) on_connect(true);
  auto h = std::make_shared<Handover>(ex);
  base::Spawn(ex, readLoop(conn, body, h));

  const base::Error why = co_await watch(conn, st, *h, on_change);

  if (on_connect) on_connect(false);
  (void)body->Close();
  conn.Cancel();
  co_return why;
}

asio::awaitable<base::Error> Client::watch(const base::Context& conn, State& st, Handover& h,
                                           const std::function<void(const Current&)>& on_change) {
  Current last = st.current();
  on_change(last);
  Pacer pacer({.settle = settle, .stall = stall_timeout}, !heartbeat_refused_, Clock::now());
  for (;;) {
    if (conn.Done()) co_return conn.Err();
    if (h.pending) {
      Update u = std::move(*h.pending);
      h.pending.reset();
      h.taken.Ring();
      const State::Applied a = st.apply(u);
      if (a.err) log(fmt::format("propresenter: bad {} update: {}", u.url, a.err));
      pacer.Record(Clock::now(), a.tracked && !a.err);
      continue;
    }
    if (h.read_done) co_return h.read_err ? h.read_err : base::ErrEOF();
    switch (pacer.Next(Clock::now())) {
      case Pacer::Due::kReport:
        if (Current c = st.current(); c != last) {
          last = c;
          on_change(last);
        }
        continue;
      case Pacer::Due::kCheck: {
        // A still screen and a dead stream look alike without the heartbeat: ask.
        State asked = st;
        const base::Error failed = co_await readItems(conn, asked);
        if (conn.Done()) continue;
        if (h.pending || h.read_done) {
          // The stream spoke while we asked: it is alive, and what it said comes first.
          pacer.Checked(Clock::now(), false);
          continue;
        }
        if (failed) co_return base::Error::New("stream stalled");
        const bool changed = asked != st;
        st = std::move(asked);
        pacer.Checked(Clock::now(), changed);
        continue;
      }
      case Pacer::Due::kStalled:
        co_return base::Error::New("stream stalled");
      case Pacer::Due::kMissed:
        co_return base::Error::New("stream missed an update");
      case Pacer::Due::kNothing:
        break;
    }
    (void)co_await h.loop.WaitUntil(conn, pacer.deadline());
  }
}

}  // namespace propresenter
