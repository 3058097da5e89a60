#pragma once

// Internal to src/bridge: the run record shared by a run's tasks.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "bridge/config.hpp"
#include "bridge/outbox.hpp"
#include "events/events.hpp"
#include "propresenter/follower.hpp"

namespace net {
class WsConn;
}

namespace bridge {

// One run's state and the coroutines that carry out its decisions: the retry loop, each
// connection (Outbox says what to write), its reader, the audio pump, and the slide tracker's
// change callback (Decide says what a change means).
class Bridge {
 public:
  Bridge(const boost::asio::any_io_executor& ex, Config cfg);

  // The retry loop around connect; returns when the server asked to stop, or when `ctx` has ended
  // and any end of service then owed has been delivered or given up (see lastTry).
  boost::asio::awaitable<void> retryLoop(const base::Context& ctx, const std::string& endpoint);
  // One handshake and, when it succeeds, one connection until it ends; says why it ended.
  boost::asio::awaitable<base::Error> connect(const base::Context& ctx,
                                              const std::string& endpoint);
  // Takes chunks from the audio source into the audio queue until the source ends.
  boost::asio::awaitable<void> pumpAudio(base::Context ctx);
  // Carries out what a change on screen means: a sermon slide is kept, logged, reported and
  // queued; leaving the end marker slide ends the service. Never waits.
  void onChange(const propresenter::Current& c);

  const Config& cfg() const { return cfg_; }

 private:
  struct ReadState;
  boost::asio::awaitable<void> readLoop(std::shared_ptr<net::WsConn> conn,
                                        std::shared_ptr<ReadState> st);
  boost::asio::awaitable<base::Error> send(net::WsConn& conn, std::string_view type,
                                           boost::json::value data);
  // Counts a chunk the audio queue refused while connected, and reports the count now and then.
  void noteAudio(bool taken);
  void raise(Event e) const { cfg_.on_event(e); }
  // The run is stopping: a dial under way goes on only while an end of service is owed.
  void onStop();
  // After a stop that owes an end of service: tries to connect and deliver it until grace_ ends.
  boost::asio::awaitable<void> lastTry(const base::Context& ctx, const std::string& endpoint);

  boost::asio::any_io_executor ex_;
  Config cfg_;
  // Rung by every queue and by the reader, so the connection loop sleeps on one thing.
  base::Doorbell bell_;
  Outbox outbox_;
  // Ends with the run's stop, or kLastTry after it when an end of service is owed then: the dials
  // and the waits between the last tries run under it.
  base::Context grace_;
  // The last slide accepted; resent at the start of every connection.
  std::shared_ptr<const events::Slide> current_;
  // Whether the presenter is on the end marker slide.
  bool at_end_ = false;
  // The screen that ended the service, until another one shows.
  std::optional<propresenter::Current> ended_on_;

  // Audio chunks dropped while connected since `drops_since_`, not yet reported.
  std::size_t drops_ = 0;
  std::optional<std::chrono::steady_clock::time_point> drops_since_;
};

}  // namespace bridge
