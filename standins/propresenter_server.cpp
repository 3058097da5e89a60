/*
 * Answers HTTP requests on a loopback port and can turn a connection into an endless chunked
 * stream of status records. Each accepted socket gets a Session coroutine, which records the
 * request and takes its answer from the caller's handler, the update subscription or a table keyed
 * by path, in that order. On a stream, one coroutine reads to notice the client leaving while a
 * Writer sends queued steps; records reach it through Add, so two writes never overlap on a
 * socket. The coroutines share Impl and can outlive the public object. Nothing is locked, so calls
 * and the executor's handlers must not run at the same time.
 */
#include "standins/propresenter_server.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "standins/loopback.hpp"

namespace standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Failures come back as the first element of a tuple instead of being thrown, so each await has to
// look at its own `ec`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkPiece = 1024;
constexpr std::string_view kUpdatesPath = "/v1/status/updates";
constexpr std::string_view kHeartbeat = "timer/system_time";

// Some of the items ProPresenter's update stream knows; any other name is refused.
constexpr std::string_view kKnownItems[] = {
    "status/slide",          "presentation/slide_index",
    "status/layers",         "status/audience_screens",
    "status/stage_screens",  "presentation/current",
    "presentation/active",   "timers",
    "timers/current",        "timer/system_time",
    "timer/video_countdown", "stage/message",
    "look/current",          "playlist/active",
    "capture/status",        "announcement/active",
};

// The item a subscriber's `name` means: "status/slide" bare or after "/", "v1/" or "/v1/".
std::string_view ItemOf(std::string_view name) {
  // The slash has to go first: "/v1/timers" becomes "v1/timers", then "timers". The result is a
  // view into the caller's string and must not outlive it.
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.starts_with("v1/")) name.remove_prefix(3);
  return name;
}

// One record of the update stream, CR LF included.
std::string Record(std::string_view url, std::string_view data) {
  // `url` is quoted and escaped here, but `data` goes in as it is and must already be JSON:
  // "timers" with "[]" gives {"url":"timers","data":[]}.
  return "{\"url\":" + boost::json::serialize(boost::json::string(url)) +
         ",\"data\":" + std::string(data) + "}\r\n";
}

std::string UnixSeconds() {
  // Bare digits are a valid JSON number, so Record can take the result as its data.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

std::string PathOf(std::string_view target) {
  // Without a '?' find gives npos, and substr then keeps the whole target.
  return std::string(target.substr(0, target.find('?')));
}

// Waits until the peer goes away (or Stop closes the socket), discarding whatever it sends.
asio::awaitable<void> HoldUntilClosed(tcp::socket& sock) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) co_return;
  }
}

}  // namespace

std::optional<std::string> ProRequest::header(const std::string& name) const {
  // The names are stored in lower case, so `name` must be too. Of a repeated header the first
  // value wins.
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct ProPresenterServer::Impl : std::enable_shared_from_this<Impl> {
  // What the caller asked of an update stream, done in order by its writer.
  struct Step {
    // kEnd sends the final chunk before closing, kDrop closes without it, so the client sees a
    // body cut short. Both leave `bytes` unused.
    enum Kind { kChunk, kEnd, kDrop } kind;
    std::string bytes;
  };
  struct Stream {
    // `tick` takes its executor from the member `sock`, as `s` has been moved from by then.
    // Members are initialised in declaration order, so `sock` must stay declared before `tick`.
    Stream(std::shared_ptr<tcp::socket> s, std::vector<std::string> n)
        : sock(std::move(s)), names(std::move(n)), tick(sock->get_executor()) {}
    std::shared_ptr<tcp::socket> sock;
    std::vector<std::string> names;  // as the subscriber spelled them
    asio::steady_timer tick;         // the heartbeat's
    std::deque<Step> steps;
    // True from the moment Add starts a Writer until that Writer leaves its loop; this keeps it to
    // one per stream.
    bool writing = false;
    bool open = true;

    // The name this stream asked for `item` by, or nullopt.
    std::optional<std::string> Follows(std::string_view item) const {
      // Returns the subscriber's own spelling, so that a record's url repeats what was asked for:
      // a stream that asked for "/v1/timers" gets that back, not "timers".
      for (const auto& n : names) {
        if (ItemOf(n) == item) return n;
      }
      return std::nullopt;
    }
  };

  // The starting table also counts as the previous state for SetItem: setting one of these items
  // to exactly its text here announces nothing.
  explicit Impl(const asio::any_io_executor& ex) : ex(ex), acceptor(ex) {
    const auto json = [](std::string body) {
      return ProAnswer{200, "application/json", std::move(body), ProAnswer::Send::kWhole};
    };
    table["/version"] = json(R"({"name":"Presentation Mac","platform":"mac","os_version":"14.5.0",)"
                             R"("host_description":"ProPresenter 7.16.2","api_version":"v1"})");
    table["/v1/status/slide"] = json(R"({"current":null,"next":null})");
    table["/v1/presentation/slide_index"] = json(R"({"presentation_index":null})");
    table["/v1/status/layers"] =
        json(R"({"video_input":false,"media":false,"slide":false,"announcements":false,)"
             R"("props":false,"messages":false,"audio":false})");
  }

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  // Null once the public object is destroyed. Coroutines may still be running then, so they test
  // it before each use.
  ProPresenterServer* owner = nullptr;
  // Requests are looked up with their query cut off, so a key containing '?' matches none of them.
  std::map<std::string, ProAnswer, std::less<>> table;
  int updates_status = 200;
  std::vector<ProRequest> requests;
  std::size_t streams_opened = 0;
  // The stream opened last, which the push, end and drop calls act on. When it closes this becomes
  // null, even if an older stream is still open.
  std::shared_ptr<Stream> current;
  std::vector<std::shared_ptr<Stream>> streams;  // open ones
  // Weak, so that this list does not hold a finished session's socket open; CloseAll uses it to
  // reach the live ones.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  bool heartbeat_on = true;
  std::size_t heartbeats_sent = 0;
  Forgetting forgetting;
  // Seeded from `forgetting`, so it must be declared after it.
  std::mt19937 rng{forgetting.seed};
  bool stopped = false;

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      // CloseAll closes the acceptor, which ends a pending accept with an error; `stopped` covers
      // an accept that had already succeeded.
      if (ec || stopped) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(sock));
      std::erase_if(sockets, [](const auto& w) { return w.expired(); });
      sockets.push_back(shared);
      asio::co_spawn(ex, Session(shared), asio::detached);
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<tcp::socket> sock) {
    auto self = shared_from_this();
    // Kept across requests: a read can take in bytes past the end of one request, and those belong
    // to the next.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*sock, buf, req, kAwait);
      if (ec) co_return;
      ProRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast matters, as tolower is undefined for a negative char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      rec.body = req.body();
      // Recorded before the answer is chosen, so requests left unanswered are listed too.
      if (!owner || owner->keep_requests) requests.push_back(rec);

      std::optional<ProAnswer> answer;
      // The handler gets the target with its query and goes before everything else, the update
      // path included.
      if (owner && owner->handler) answer = owner->handler(rec.method, rec.target, rec.body);
      const auto path = PathOf(rec.target);
      if (!answer && req.method() == http::verb::post && path == kUpdatesPath) {
        std::vector<std::string> names;
        // The names are checked before `updates_status`, so a bad list gets its 400 even while
        // subscriptions are being refused with 503.
        answer = Subscription(rec.body, names);
        if (!answer && updates_status == 200) {
          co_await ServeUpdates(sock, req.version(), std::move(names));
          co_return;
        }
        if (!answer) {
          answer = ProAnswer{
              updates_status, "text/plain",
              std::string(http::obsolete_reason(static_cast<http::status>(updates_status))),
              ProAnswer::Send::kWhole};
        }
        // Answer reads this flag for the response and for its result, so a refused subscription
        // also ends the connection.
        req.keep_alive(false);
      }
      if (!answer) {
        auto it = table.find(path);
        // Other methods on a known path get the 404 as well.
        if (req.method() == http::verb::get && it != table.end()) {
          answer = it->second;
        } else {
          answer = ProAnswer{404, "text/plain", "not found", ProAnswer::Send::kWhole};
        }
      }
      if (!co_await Answer(*sock, req, *answer)) co_return;
    }
  }

  // Sends `a`; returns whether the connection can take another request.
  static asio::awaitable<bool> Answer(tcp::socket& sock,
                                      const http::request<http::string_body>& req,
                                      const ProAnswer& a) {
    const auto status = static_cast<http::status>(a.status);
    // These statuses carry no body in HTTP, so kWhole leaves out both the body and the payload
    // headers.
    const bool no_body = a.status == 204 || a.status == 304;
    switch (a.send) {
      case ProAnswer::Send::kSilent:
        co_await HoldUntilClosed(sock);
        co_return false;
      case ProAnswer::Send::kWhole: {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, a.content_type);
        res.keep_alive(req.keep_alive());
        if (!no_body) {
          res.body() = a.body;
          res.prepare_payload();
        }
        auto [ec, n] = co_await http::async_write(sock, res, kAwait);
        co_return !ec && req.keep_alive();
      }
      case ProAnswer::Send::kChunked:
      case ProAnswer::Send::kUnfinished: {
        http::response<http::empty_body> res{status, req.version()};
        res.set(http::field::content_type, a.content_type);
        res.keep_alive(req.keep_alive());
        res.chunked(true);
        // The serializer is used for the header alone; the chunks are written by hand below, hence
        // the empty body type.
        http::response_serializer<http::empty_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(sock, sr, kAwait);
        if (ec) co_return false;
        // A body of 2500 bytes goes out as chunks of 1024, 1024 and 452. An empty body skips the
        // loop, which matters because a chunk of size zero would end the response.
        for (std::size_t at = 0; at < a.body.size(); at += kChunkPiece) {
          const auto piece = std::string_view(a.body).substr(at, kChunkPiece);
          auto [cec, cn] =
              co_await asio::async_write(sock, http::make_chunk(asio::buffer(piece)), kAwait);
          if (cec) co_return false;
        }
        if (a.send == ProAnswer::Send::kUnfinished) {
          co_await HoldUntilClosed(sock);
          co_return false;
        }
        auto [lec, ln] = co_await asio::async_write(sock, http::make_chunk_last(), kAwait);
        co_return !lec && req.keep_alive();
      }
    }
    co_return false;
  }

  // Reads a subscription's names into `names`; the refusal when there is one.
  std::optional<ProAnswer> Subscription(const std::string& body,
                                        std::vector<std::string>& names) const {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(body, ec);
    // Broken JSON and JSON that is not an array both end up as a null `list` and get the same
    // refusal.
    const boost::json::array* list = ec ? nullptr : v.if_array();
    if (!list) {
      return ProAnswer{400, "text/plain", "want a JSON array of status names",
                       ProAnswer::Send::kWhole};
    }
    boost::json::array unknown;
    bool heartbeat = false;
    for (const auto& n : *list) {
      // Noted apart from `known`, because a configured heartbeat refusal applies whether or not
      // the item is known, and goes before the list of unknown names.
      heartbeat = heartbeat || (n.is_string() && ItemOf(n.get_string()) == kHeartbeat);
      const boost::json::string* s = n.if_string();
      if (!s) {
        unknown.push_back(n);
        continue;
      }
      const std::string_view item = ItemOf(*s);
      const bool known =
          (item != kHeartbeat || !owner || owner->knows_heartbeat) &&
          std::find(std::begin(kKnownItems), std::end(kKnownItems), item) != std::end(kKnownItems);
      if (!known) unknown.push_back(n);
      names.emplace_back(*s);
    }
    if (heartbeat && owner && owner->heartbeat_refusal) return owner->heartbeat_refusal;
    if (unknown.empty()) return std::nullopt;
    // The refusal lists the offending entries as they were sent: ["timers","nope",3] is answered
    // with ["nope",3]. An empty array has none and is accepted.
    return ProAnswer{400, "application/json", boost::json::serialize(unknown),
                     ProAnswer::Send::kWhole};
  }

  asio::awaitable<void> ServeUpdates(std::shared_ptr<tcp::socket> sock, unsigned version,
                                     std::vector<std::string> names) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    // The header must be out before the stream is registered, or a Writer could put a chunk ahead
    // of it.
    auto [ec, n] = co_await http::async_write_header(*sock, sr, kAwait);
    if (ec) co_return;
    auto st = std::make_shared<Stream>(sock, std::move(names));
    ++streams_opened;
    current = st;
    streams.push_back(st);
    // Ticker dereferences the result of Follows unchecked, so it may be started just for streams
    // that follow the heartbeat.
    if (st->Follows(kHeartbeat)) asio::co_spawn(ex, Ticker(shared_from_this(), st), asio::detached);
    // The writer runs beside this; reading is how a client that went away is noticed.
    co_await HoldUntilClosed(*sock);
    // Often the second Close for this stream: when Writer closes the socket, the read above fails
    // and control arrives here.
    Close(st);
  }

  void Close(const std::shared_ptr<Stream>& st) {
    // Clearing `open` stops Writer, which leaves any remaining steps unsent; cancelling the timer
    // wakes Ticker, and closing the socket ends the read in ServeUpdates. Repeating it changes
    // nothing.
    st->open = false;
    st->tick.cancel();
    boost::system::error_code ignored;
    st->sock->close(ignored);
    if (current == st) current.reset();
    // `st` must be the caller's own pointer, not a reference to `current` or into `streams`, since
    // both are changed here.
    std::erase(streams, st);
  }

  void Add(const std::shared_ptr<Stream>& st, Step step) {
    // A null stream is allowed: a push with no stream open is dropped silently.
    if (!st || !st->open) return;
    st->steps.push_back(std::move(step));
    if (st->writing) return;
    st->writing = true;
    asio::co_spawn(ex, Writer(shared_from_this(), st), asio::detached);
  }

  void Publish(std::string_view item, std::string_view data) {
    for (const auto& st : streams) {
      if (auto name = st->Follows(item)) Add(st, Step{Step::kChunk, Record(*name, data)});
    }
  }

  // The record of a change, sent `late_by` after it to the streams open then.
  static asio::awaitable<void> Late(std::shared_ptr<Impl> self, std::string item, std::string data,
                                    std::chrono::milliseconds late_by) {
    // `data` is the value at the time of the change. If the item changes again during the wait and
    // is announced at once, the older value arrives after the newer one.
    asio::steady_timer wait(self->ex, late_by);
    auto [ec] = co_await wait.async_wait(kAwait);
    if (!ec && !self->stopped) self->Publish(item, data);
  }

  // How a change announced by chance goes out.
  Announce Chance(std::string_view item) {
    std::uniform_real_distribution<double> share(0.0, 1.0);
    // The late share applies to what the first draw leaves. With miss 0.2 and late_index 0.5, a
    // slide index change is missed 20% of the time, late 40% and on time 40%. A share of zero
    // takes no draw, which shifts the later ones.
    if (forgetting.miss > 0 && share(rng) < forgetting.miss) return Announce::kNever;
    if (item == "presentation/slide_index" && forgetting.late_index > 0 &&
        share(rng) < forgetting.late_index) {
      return Announce::kLate;
    }
    return Announce::kNow;
  }

  // The heartbeat of one stream, for as long as it is open.
  static asio::awaitable<void> Ticker(std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) {
    const std::string name = *st->Follows(kHeartbeat);
    while (st->open) {
      st->tick.expires_after(self->owner ? self->owner->heartbeat_every
                                         : std::chrono::milliseconds(1000));
      auto [ec] = co_await st->tick.async_wait(kAwait);
      // The second test covers a timer that had already expired when Close cancelled it.
      if (ec || !st->open) co_return;
      // The timer keeps running while the heartbeat is off, so switching it on takes effect at the
      // next beat.
      if (!self->heartbeat_on) continue;
      self->Add(st, Step{Step::kChunk, Record(name, UnixSeconds())});
      // Counts beats queued, not beats written.
      ++self->heartbeats_sent;
    }
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Impl> self, std::shared_ptr<Stream> st) {
    // Tested again after each write, since steps can be added or the stream closed while the write
    // is pending.
    while (st->open && !st->steps.empty()) {
      // Moved into the coroutine's frame because the write refers to these bytes until it
      // completes, while Add may change the queue.
      Step step = std::move(st->steps.front());
      st->steps.pop_front();
      switch (step.kind) {
        case Step::kChunk: {
          auto [ec, n] = co_await asio::async_write(
              *st->sock, http::make_chunk(asio::buffer(step.bytes)), kAwait);
          if (ec) self->Close(st);
          break;
        }
        case Step::kEnd: {
          co_await asio::async_write(*st->sock, http::make_chunk_last(), kAwait);
          self->Close(st);
          break;
        }
        case Step::kDrop:
          self->Close(st);
          break;
      }
    }
    // Nothing suspends between the failed loop test and this line, so a later Add sees the flag
    // cleared and starts a new Writer.
    st->writing = false;
  }

  void CloseAll() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : sockets) {
      if (auto s = w.lock()) s->close(ignored);
    }
    sockets.clear();
    // Goes over a copy, because Close erases from `streams`.
    for (const auto& st : std::vector(streams)) Close(st);
    current.reset();
  }
};

ProPresenterServer::ProPresenterServer(const asio::any_io_executor& ex, std::uint16_t port)
    : impl_(std::make_shared<Impl>(ex)) {
  // Set before the accept loop starts, so the first request already finds the caller's handler and
  // settings.
  impl_->owner = this;
  ListenLoopback(impl_->acceptor, port);
  asio::co_spawn(ex, impl_->AcceptLoop(), asio::detached);
}

ProPresenterServer::~ProPresenterServer() {
  // Cleared before stopping: the coroutines wind down later on the event loop and must not reach
  // the destroyed object.
  impl_->owner = nullptr;
  Stop();
}

std::uint16_t ProPresenterServer::port() const {
  return LocalPort(impl_->acceptor);
}

std::string ProPresenterServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void ProPresenterServer::Set(const std::string& path, int status, std::string body) {
  Set(path, ProAnswer{status, "application/json", std::move(body), ProAnswer::Send::kWhole});
}

void ProPresenterServer::Set(const std::string& path, ProAnswer answer) {
  // Changes what later requests get without telling the streams; SetItem does both.
  impl_->table[path] = std::move(answer);
}

ProPresenterServer::Announce ProPresenterServer::SetItem(std::string_view item, std::string data,
                                                         Announce how) {
  item = ItemOf(item);
  const std::string path = "/v1/" + std::string(item);
  auto it = impl_->table.find(path);
  // The comparison is by text, so a difference in spacing counts as a change. A missing path or a
  // status other than 200 does too. Returning here takes no random draw.
  if (it != impl_->table.end() && it->second.status == 200 && it->second.body == data) {
    return Announce::kNever;
  }
  // Chance returns one of the other three values, so the caller learns what really happened.
  if (how == Announce::kByChance) how = impl_->Chance(item);
  switch (how) {
    case Announce::kByChance:
    case Announce::kNow:
      impl_->Publish(item, data);
      break;
    case Announce::kLate:
      asio::co_spawn(impl_->ex,
                     Impl::Late(impl_, std::string(item), data, impl_->forgetting.late_by),
                     asio::detached);
      break;
    case Announce::kNever:
      break;
  }
  // Must come after the announcement, which still needs `data`.
  Set(path, 200, std::move(data));
  return how;
}

void ProPresenterServer::Forget(const Forgetting& f) {
  impl_->forgetting = f;
  // Seeding restarts the sequence, so the same settings followed by the same changes give the same
  // choices.
  impl_->rng.seed(f.seed);
}

void ProPresenterServer::SetHeartbeat(bool on) {
  impl_->heartbeat_on = on;
}

void ProPresenterServer::SetUpdatesStatus(int status) {
  impl_->updates_status = status;
}

void ProPresenterServer::Push(std::string_view record) {
  // The record is not checked or escaped, so a malformed one can be sent on purpose.
  PushRaw(std::string(record) + "\r\n");
}

void ProPresenterServer::PushRaw(std::string bytes) {
  // An empty chunk would be the final one.
  if (bytes.empty()) return;
  // The bytes form one chunk with no line ending added, so a record can be split over several
  // calls.
  impl_->Add(impl_->current, Impl::Step{Impl::Step::kChunk, std::move(bytes)});
}

void ProPresenterServer::EndStream() {
  // Queued like a chunk, so records already waiting go out first; steps added behind it are
  // discarded when the stream closes.
  impl_->Add(impl_->current, Impl::Step{Impl::Step::kEnd, {}});
}

void ProPresenterServer::DropStream() {
  impl_->Add(impl_->current, Impl::Step{Impl::Step::kDrop, {}});
}

std::size_t ProPresenterServer::streams_opened() const {
  return impl_->streams_opened;
}

bool ProPresenterServer::stream_open() const {
  return impl_->current != nullptr;
}

std::size_t ProPresenterServer::heartbeats_sent() const {
  return impl_->heartbeats_sent;
}

const std::vector<ProRequest>& ProPresenterServer::requests() const {
  // This is the live list: a later request can move its elements, so references to them should not
  // be kept while the loop runs.
  return impl_->requests;
}

void ProPresenterServer::Stop() {
  impl_->CloseAll();
}

}  // namespace standins
