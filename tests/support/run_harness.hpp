#pragma once

// The fixture that whole-run tests share: a Config with short back-off whose logs and events are
// collected, runs started and stopped on one event loop, and a notes server without a socket.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/run.hpp"
#include "standins/notes_server.hpp"
#include "support/fake_ws_conn.hpp"
#include "support/run_until.hpp"

namespace support {

// ProPresenter's answer for the slide at `index` of the presentation "Sunday".
inline std::string IndexJSON(int index) {
  return R"({"presentation_index":{"index":)" + std::to_string(index) +
         R"(,"presentation_id":{"uuid":"p-1","name":"Sunday"}}})";
}

// The notes server as seen through a fake dialer: each dial is refused as DialServer reports a
// refusal, or opens a new FakeWsConn.
class FakeNotes {
 public:
  explicit FakeNotes(const boost::asio::any_io_executor& ex) : ex_(ex) {}

  // Refuses every later dial with HTTP `status` (0 accepts again).
  void Refuse(int status) { refuse_ = status; }
  // Holds every handshake, under way or later, until released (or given up by the bridge).
  void Hold(bool yes) {
    held_ = yes;
    if (!yes) release_.Ring();
  }
  // For Config::dialer.
  bridge::Dialer dialer() {
    return [this](const base::Context& ctx, const std::string& endpoint, const std::string&,
                  const net::DialOptions&) { return Dial(ctx, endpoint); };
  }

  // What each new connection's server leaves unacknowledged (FakeWsConn::unacked).
  std::size_t unacked = 0;
  // Handshakes held now.
  std::size_t holding = 0;

  // The endpoints dialed, refused or not.
  std::vector<std::string> dialed;
  // The connections opened, oldest first.
  std::vector<std::shared_ptr<FakeWsConn>> connections;
  std::shared_ptr<FakeWsConn> last() const {
    return connections.empty() ? nullptr : connections.back();
  }

 private:
  boost::asio::awaitable<net::DialResult> Dial(base::Context ctx, std::string endpoint) {
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    dialed.push_back(std::move(endpoint));
    ++holding;
    while (held_ && !ctx.Done()) (void)co_await release_.Wait(ctx);
    --holding;
    if (ctx.Done()) {
      co_return net::DialResult{nullptr, base::Error::Wrap("websocket handshake: ", ctx.Err())};
    }
    if (refuse_ != 0) {
      base::Error err = bridge::Refusal(refuse_);
      if (!err) err = base::Errorf("websocket handshake refused: HTTP {}", refuse_);
      co_return net::DialResult{nullptr, err, refuse_};
    }
    auto conn = std::make_shared<FakeWsConn>(ex_);
    conn->unacked = unacked;
    connections.push_back(conn);
    co_return net::DialResult{conn, base::Error()};
  }

  boost::asio::any_io_executor ex_;
  int refuse_ = 0;
  bool held_ = false;
  base::Doorbell release_{ex_};
};

// One run: its context and, once Run has returned, its result.
struct RunHandle {
  base::Context ctx;
  std::optional<base::Error> result;
};

namespace detail {
inline boost::asio::awaitable<void> GoRun(std::shared_ptr<RunHandle> run, bridge::Config cfg) {
  run->result = co_await bridge::Run(run->ctx, cfg);
}
}  // namespace detail

// Starts one run of `cfg` on `io`; cancel its context to stop it.
inline std::shared_ptr<RunHandle> StartRun(boost::asio::io_context& io, bridge::Config cfg) {
  auto run = std::make_shared<RunHandle>();
  boost::asio::co_spawn(io, detail::GoRun(run, std::move(cfg)), boost::asio::detached);
  return run;
}

class RunHarness {
 public:
  using RunHandle = support::RunHandle;

  // A run for `church` at `server_url` (the fake notes server when empty), retrying after 5 to
  // 20 ms, with its log lines and events collected here.
  bridge::Config Cfg(std::string server_url = "", std::string church = "demo") {
    bridge::Config cfg;
    if (server_url.empty()) {
      server_url = "ws://notes.invalid";
      cfg.dialer = fake.dialer();
    }
    cfg.server_url = std::move(server_url);
    cfg.church = std::move(church);
    cfg.logf = [this](std::string_view l) { logs.emplace_back(l); };
    cfg.on_event = [this](const bridge::Event& e) { events.push_back(e); };
    cfg.min_backoff = std::chrono::milliseconds(5);
    cfg.max_backoff = std::chrono::milliseconds(20);
    return cfg;
  }

  std::shared_ptr<RunHandle> Start(bridge::Config cfg) { return StartRun(io, std::move(cfg)); }
  // Runs the loop until `done` holds, 20 s at most.
  bool Until(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return RunUntil(io, done, limit);
  }
  // Until `run` has returned.
  bool Finished(const RunHandle& run) {
    return Until([&] { return run.result.has_value(); });
  }
  // Cancels `run` and waits until it has returned.
  bool Stop(RunHandle& run) {
    run.ctx.Cancel();
    return Finished(run);
  }

  // Events of `kind` with `connected`.
  std::size_t Count(bridge::EventKind kind, bool connected) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.kind == kind && e.connected == connected;
    }));
  }
  // The bridge's own view: its handshakes that succeeded.
  std::size_t Connections() const { return Count(bridge::EventKind::kServer, true); }
  // Until the bridge has connected `n` times.
  bool Connected(std::size_t n = 1) {
    return Until([&] { return Connections() >= n; });
  }
  // The log lines holding `text`.
  std::size_t Logged(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // The texts that the `n`th accepted connection of `notes` received.
  static std::vector<std::string> Texts(const standins::NotesServer& notes, std::size_t n) {
    std::size_t i = 0;
    for (const auto& c : notes.connections()) {
      if (c->upgraded && i++ == n) return c->texts();
    }
    return {};
  }
  // The texts that the `n`th connection of the fake notes server received.
  std::vector<std::string> Texts(std::size_t n) const {
    return n < fake.connections.size() ? fake.connections[n]->texts() : std::vector<std::string>{};
  }

  boost::asio::io_context io;
  FakeNotes fake{io.get_executor()};
  std::vector<std::string> logs;
  std::vector<bridge::Event> events;
};

}  // namespace support
