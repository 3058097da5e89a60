/*
 * Relays bytes between each accepted loopback connection and the target port, and bends that relay
 * by flags which the fault methods set. AcceptLoop makes a Link, Open connects its server side and
 * starts two Pump coroutines, one for each direction, and whichever stops first ends the whole
 * link through End. MayMove is where a pump looks at the pause flags, before reading and again
 * before passing bytes on. The state in Impl has no lock, so the methods must not run at the same
 * time as the event loop's handlers.
 */
#include "standins/fault_proxy.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "standins/loopback.hpp"

namespace standins {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One proxied connection.
struct Link {
  Link(tcp::socket c, const asio::any_io_executor& ex)
      : client(std::move(c)), server(ex), bell(ex) {}

  // Ends waits on the bell so that MayMove looks at the flags again; with nobody waiting it does
  // nothing.
  void Ring() { bell.cancel(); }
  void Shut() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
    Ring();
  }

  tcp::socket client;
  tcp::socket server;
  // Wakes paused pumps when the link ends.
  asio::steady_timer bell;
  bool frozen = false;         // nothing moves either way
  bool client_paused = false;  // the client's bytes are not read
  bool swallow = false;        // the client's bytes are read and dropped
  std::size_t trickle = 0;     // > 0: the server's bytes go out this many at a time
  std::chrono::milliseconds trickle_every{0};
  bool done = false;
};

}  // namespace

struct FaultProxy::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, std::uint16_t target, int rcvbuf)
      : ex(ex), acceptor(ex), target(target), rcvbuf(rcvbuf) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::uint16_t target;
  int rcvbuf;
  std::vector<std::shared_ptr<Link>> links;
  std::string swallowed;
  std::size_t ended = 0;
  std::size_t client_resets = 0;
  bool freeze_new = false;
  // The uplink's rate (0: unlimited) and when it has carried everything given to it so far.
  std::size_t rate = 0;
  std::chrono::steady_clock::time_point link_free{};

  void Tune(tcp::socket& s) const {
    boost::system::error_code ignored;
    if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ignored);
    s.set_option(tcp::no_delay(true), ignored);
  }

  asio::awaitable<void> AcceptLoop() {
    // Keeps Impl alive while this coroutine is suspended, since FaultProxy may be destroyed first.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      auto link = std::make_shared<Link>(std::move(sock), ex);
      // A link frozen from birth still connects to the target in Open; only its pumps hold back.
      link->frozen = freeze_new;
      // Links stay in the list after they end: its size is the accepted count and its back the
      // latest connection.
      links.push_back(link);
      asio::co_spawn(ex, Open(link), asio::detached);
    }
  }

  asio::awaitable<void> Open(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    link->server.open(tcp::v4(), ec);
    // Set before connecting, so the window it advertises is small from the start.
    if (!ec) Tune(link->server);
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), target);
    auto [cec] = co_await link->server.async_connect(to, kAwait);
    if (ec || cec) {
      End(*link);
      co_return;
    }
    Tune(link->client);
    asio::co_spawn(ex, Pump(link, true), asio::detached);
    asio::co_spawn(ex, Pump(link, false), asio::detached);
  }

  // Both pumps of a link come here, so done lets only the first count it. One side's end closes
  // both directions: there is no half-close, and bytes still held by the other pump are dropped.
  void End(Link& link) {
    if (link.done) return;
    link.done = true;
    ++ended;
    link.Shut();
  }

  // Waits until `link` may move bytes from the client (`upstream`) or from the server.
  asio::awaitable<bool> MayMove(const std::shared_ptr<Link>& link, bool upstream) {
    for (;;) {
      if (link->done) co_return false;
      const bool paused = link->frozen || (upstream && link->client_paused);
      if (!paused) co_return true;
      link->bell.expires_at(asio::steady_timer::time_point::max());
      (void)co_await link->bell.async_wait(kAwait);
    }
  }

  asio::awaitable<void> Pump(std::shared_ptr<Link> link, bool upstream) {
    auto self = shared_from_this();
    tcp::socket& from = upstream ? link->client : link->server;
    tcp::socket& to = upstream ? link->server : link->client;
    std::array<char, 16384> buf;
    for (;;) {
      // Asked before the read, so a paused link leaves its bytes in the kernel's buffers, where
      // they push back on the sender.
      const bool go = co_await MayMove(link, upstream);
      if (!go) break;
      // Under a rate limit, pieces of 20 ms keep the flow smooth.
      const std::size_t want =
          upstream && rate > 0 ? std::clamp<std::size_t>(rate / 50, 1, buf.size()) : buf.size();
      // At rate 100000, want is 2000 bytes; at rate 30 the division gives 0 and the clamp raises
      // it to 1, since a read of no bytes would make no progress.
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.data(), want), kAwait);
      if (rec) {
        if (upstream && rec == asio::error::connection_reset) ++client_resets;
        break;
      }
      // Tested afresh, as LimitRate may have changed the rate during the read, and 0 must not
      // reach the division below.
      if (upstream && rate > 0) {
        // The bytes cross the link after those before them, at its rate.
        const auto now = std::chrono::steady_clock::now();
        // All links share link_free. At rate 100000, 2000 bytes take 20 ms, so two links reading
        // that much at once pass theirs on after 20 and 40 ms. The max keeps an idle uplink from
        // saving up time for a later burst.
        link_free = std::max(link_free, now) + std::chrono::microseconds(n * 1000000 / rate);
        asio::steady_timer crossing(ex, link_free);
        (void)co_await crossing.async_wait(kAwait);
      }
      // A fault set while the read waited holds these bytes too.
      const bool still = co_await MayMove(link, upstream);
      if (!still) break;
      if (upstream && link->swallow) {
        swallowed.append(buf.data(), n);
        continue;
      }
      std::size_t sent = 0;
      bool failed = false;
      // With trickle 3 and 8 bytes read, the pieces are 3, 3 and 2, with a pause after each of the
      // first two.
      while (sent < n && !failed) {
        const std::size_t piece =
            !upstream && link->trickle > 0 ? std::min(link->trickle, n - sent) : n - sent;
        auto [wec, wn] =
            co_await asio::async_write(to, asio::buffer(buf.data() + sent, piece), kAwait);
        failed = static_cast<bool>(wec);
        sent += piece;
        if (!failed && !upstream && link->trickle > 0 && sent < n) {
          asio::steady_timer pause(ex, link->trickle_every);
          (void)co_await pause.async_wait(kAwait);
        }
      }
      if (failed) break;
    }
    End(*link);
  }

  template <class Fn>
  void ForEachOpen(Fn fn) {
    for (auto& l : links) {
      if (!l->done) {
        fn(*l);
        l->Ring();
      }
    }
  }

  void Close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& l : links) End(*l);
  }
};

FaultProxy::FaultProxy(const asio::any_io_executor& ex, std::uint16_t target, int rcvbuf)
    : impl_(std::make_shared<Impl>(ex, target, rcvbuf)) {
  // Accepted sockets inherit the listener's buffer size.
  impl_->acceptor.open(tcp::v4());
  if (rcvbuf > 0) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  asio::co_spawn(ex, impl_->AcceptLoop(), asio::detached);
}

FaultProxy::~FaultProxy() {
  impl_->Close();
}

std::uint16_t FaultProxy::port() const {
  return LocalPort(impl_->acceptor);
}

std::string FaultProxy::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port());
}

void FaultProxy::Freeze() {
  impl_->ForEachOpen([](Link& l) { l.frozen = true; });
}

void FaultProxy::FreezeNew() {
  impl_->freeze_new = true;
}

void FaultProxy::StopReading() {
  impl_->ForEachOpen([](Link& l) { l.client_paused = true; });
}

void FaultProxy::Swallow() {
  impl_->ForEachOpen([](Link& l) { l.swallow = true; });
}

void FaultProxy::Reset() {
  impl_->ForEachOpen([this](Link& l) {
    boost::system::error_code ignored;
    // Closing with a zero linger sends a reset instead of a FIN.
    l.client.set_option(asio::socket_base::linger(true, 0), ignored);
    l.server.set_option(asio::socket_base::linger(true, 0), ignored);
    // Last, because it closes the sockets and the linger options must be in place by then.
    impl_->End(l);
  });
}

void FaultProxy::Trickle(std::size_t bytes, std::chrono::milliseconds every) {
  impl_->ForEachOpen([&](Link& l) {
    // A trickle of 0 means off, so 0 bytes is raised to 1.
    l.trickle = std::max<std::size_t>(bytes, 1);
    l.trickle_every = every;
  });
}

void FaultProxy::Inject(std::string bytes) {
  if (impl_->links.empty() || impl_->links.back()->done) return;
  auto link = impl_->links.back();
  // Shared with the completion handler, because async_write needs the bytes and the socket until
  // it finishes.
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(link->client, asio::buffer(*data),
                    [link, data](boost::system::error_code, std::size_t) {});
}

void FaultProxy::LimitRate(std::size_t bytes_per_second) {
  impl_->rate = bytes_per_second;
}

const std::string& FaultProxy::swallowed() const {
  return impl_->swallowed;
}
std::size_t FaultProxy::accepted() const {
  return impl_->links.size();
}
// Counts each ended link whatever the cause, a failed connect to the target or the server closing
// included.
std::size_t FaultProxy::ended() const {
  return impl_->ended;
}
std::size_t FaultProxy::client_resets() const {
  return impl_->client_resets;
}

}  // namespace standins
