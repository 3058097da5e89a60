#include "propresenter/follower.hpp"

#include <algorithm>

#include "base/retry.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "net/http.hpp"
#include "propresenter/subscription.hpp"
#include "stream/byte_stream.hpp"

namespace propresenter {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kItemLimit = 5s;
constexpr std::size_t kItemMaxBody = 4 << 20;

bool Has(const Items& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Whether the record `url` names one of the three followed items.
bool Followed(std::string_view url) {
  const std::string_view item = ItemName(url);
  return std::find(std::begin(kFollowedItems), std::end(kFollowedItems), item) !=
         std::end(kFollowedItems);
}

// "a", "a and b", "a, b and c".
std::string Listed(const Items& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Whether the slide differs between `a` and `b`, and whether its place does.
bool SlideMoved(const Current& a, const Current& b) {
  return a.uuid != b.uuid || a.text != b.text;
}
bool IndexMoved(const Current& a, const Current& b) {
  return a.index != b.index || a.presentation_uuid != b.presentation_uuid ||
         a.presentation != b.presentation;
}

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

asio::awaitable<base::Error> Client::readItem(const base::Context& ctx, State& st,
                                              std::string_view item) {
  auto answer = co_await get(ctx, item);
  if (!answer) co_return answer.error();
  if (auto err = st.apply(Update{std::string(item), std::move(*answer)}).err) {
    co_return base::Error::Wrap(fmt::format("decode {}: ", item), err);
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Client::readItems(const base::Context& ctx, State& st) {
  for (const std::string_view item : kFollowedItems) {
    const base::Error failed = co_await readItem(ctx, st, item);
    if (failed) co_return failed;
  }
  co_return base::Error();
}

asio::awaitable<base::Result<std::unique_ptr<stream::ByteStream>>> Client::subscribe(
    const base::Context& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  Items items = subscribed_;
  for (;;) {
    // The answer's head is awaited no longer than a silent stream would be.
    const base::Context head = ctx.WithTimeout(ex, stall_timeout);
    base::Result<Subscription> sub = co_await Subscribe(head, base_url, items);
    head.Cancel();
    if (!sub) co_return sub.error();
    if (sub->status == 200) {
      Items lost;
      for (const auto item : subscribed_) {
        if (!Has(items, item)) lost.push_back(item);
      }
      if (!lost.empty()) {
        log(
            fmt::format("propresenter: ProPresenter's update stream does not carry {}; changes to "
                        "{} are found by asking",
                        Listed(lost), lost.size() == 1 ? "it" : "them"));
      }
      subscribed_ = std::move(items);
      co_return std::move(sub->body);
    }
    auto fallback = AfterRefusal(items, sub->status, sub->refusal);
    if (!fallback) co_return base::Errorf("status/updates: HTTP {}", sub->status);
    if (Has(fallback->dropped, kHeartbeatItem) && Has(subscribed_, kHeartbeatItem)) {
      std::erase(subscribed_, kHeartbeatItem);
      log("propresenter: ProPresenter refused the timer/system_time heartbeat; quiet stretches are "
          "now checked by asking for the slide");
    }
    items = std::move(fallback->next);
  }
}

asio::awaitable<base::Error> Client::follow(const base::Context& ctx,
                                            const std::function<void(const Current&)>& on_change) {
  const auto ex = co_await asio::this_coro::executor;
  const base::Context conn = ctx.Child();
  // The stream first: it sends no starting state, so a change made before the items are read is
  // in their answers, and one made after comes on the stream (or is found by asking).
  auto stream = co_await subscribe(conn);
  if (!stream) {
    conn.Cancel();
    co_return stream.error();
  }
  std::shared_ptr<stream::ByteStream> body = std::move(*stream);
  auto h = std::make_shared<Handover>(ex);
  base::Spawn(ex, readLoop(conn, body, h));

  State st;
  base::Error why = co_await readItems(conn, st);
  if (!why) {
    log(fmt::format("propresenter: connected to {}", base_url));
    if (on_connect) on_connect(true);
    why = co_await watch(conn, st, *h, on_change);
    if (on_connect) on_connect(false);
  }
  (void)body->Close();
  conn.Cancel();
  co_return why;
}

void Client::askFailed(const base::Error& err) {
  const auto now = Clock::now();
  if (ask_failed_logged_ && now - *ask_failed_logged_ < report_every) return;
  ask_failed_logged_ = now;
  log(fmt::format("propresenter: asking for the slide failed ({}); asking again in {}", err,
                  base::FormatDuration(check_every)));
}

asio::awaitable<void> Client::completeBurst(const base::Context& ctx, State& st,
                                            const Current& last, Burst burst) {
  const Current now = st.current();
  const bool slide_moved = SlideMoved(last, now);
  const bool index_moved = IndexMoved(last, now);
  // A slide and its place move together. ProPresenter can send the index after the slide, so a
  // slide that moved without a record of its index, or whose index stayed (an index record late
  // from the slide before), has its index read; and the other way round.
  std::string_view other;
  if (slide_moved && (!burst.index || !index_moved)) {
    other = kIndexItem;
  } else if (index_moved && (!burst.slide || !slide_moved)) {
    other = kSlideItem;
  } else {
    co_return;
  }
  const base::Error failed = co_await readItem(ctx, st, other);
  if (failed && !ctx.Done()) askFailed(failed);
}

asio::awaitable<base::Error> Client::watch(const base::Context& conn, State& st, Handover& h,
                                           const std::function<void(const Current&)>& on_change) {
  Current last = st.current();
  on_change(last);
  Pacer pacer({.settle = settle,
               .stall = stall_timeout,
               .check = check_every,
               .heartbeat_grace = heartbeat_grace},
              Has(subscribed_, kHeartbeatItem), Clock::now());
  Burst burst;
  for (;;) {
    if (conn.Done()) co_return conn.Err();
    if (h.pending) {
      Update u = std::move(*h.pending);
      h.pending.reset();
      h.taken.Ring();
      const State::Applied a = st.apply(u);
      if (a.err) log(fmt::format("propresenter: bad {} update: {}", u.url, a.err));
      const std::string_view item = ItemName(u.url);
      Pacer::Heard heard = Pacer::Heard::kOther;
      if (a.tracked && !a.err) {
        heard = Pacer::Heard::kTracked;
        burst.slide = burst.slide || item == kSlideItem;
        burst.index = burst.index || item == kIndexItem;
      } else if (item == kHeartbeatItem) {
        heard = Pacer::Heard::kHeartbeat;
      }
      pacer.Record(Clock::now(), heard);
      continue;
    }
    if (h.read_done) co_return h.read_err ? h.read_err : base::ErrEOF();
    const auto now = Clock::now();
    if (const std::size_t n = missed_.Take(now, report_every)) {
      log(
          fmt::format("propresenter: the update stream did not announce {} change{} in the last "
                      "minute; found by asking",
                      n, n == 1 ? "" : "s"));
    }
    switch (pacer.Next(now)) {
      case Pacer::Due::kReport: {
        co_await completeBurst(conn, st, last, burst);
        burst = {};
        if (conn.Done()) continue;
        if (Current c = st.current(); c != last) {
          last = c;
          on_change(last);
        }
        continue;
      }
      case Pacer::Due::kCheck: {
        State asked = st;
        const base::Error failed = co_await readItems(conn, asked);
        if (conn.Done()) continue;
        Pacer::Answer answer = Pacer::Answer::kSame;
        if (failed) {
          answer = Pacer::Answer::kFailed;
          askFailed(failed);
        } else if (asked != st) {
          answer = Pacer::Answer::kChanged;
          // A record that came meanwhile may be the stream saying it, late but not missed. It is
          // taken next: the later answer wins.
          if (!h.pending || !Followed(h.pending->url)) missed_.Add(Clock::now());
          // The three answers are read one after another: a slide read just before it moved with
          // the index read just after reads as an index change alone, which completeBurst mends.
          const Current was = st.current(), now_shown = asked.current();
          burst.slide = burst.slide || SlideMoved(was, now_shown);
          burst.index = burst.index || IndexMoved(was, now_shown);
          st = std::move(asked);
        }
        pacer.Checked(Clock::now(), answer);
        continue;
      }
      case Pacer::Due::kStalled:
        co_return base::Error::New("stream stalled");
      case Pacer::Due::kNoHeartbeat:
        if (!no_heartbeat_logged_) {
          no_heartbeat_logged_ = true;
          log("propresenter: ProPresenter's update stream carries no timer/system_time heartbeat; "
              "quiet stretches are checked by asking for the slide");
        }
        continue;
      case Pacer::Due::kNothing:
        break;
    }
    auto wake = pacer.deadline();
    if (const auto due = missed_.deadline(report_every)) wake = std::min(wake, *due);
    (void)co_await h.loop.WaitUntil(conn, wake);
  }
}

}  // namespace propresenter
