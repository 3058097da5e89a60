#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "propresenter/items.hpp"
#include "propresenter/pacer.hpp"
#include "propresenter/state.hpp"
#include "propresenter/updates.hpp"
#include "stream/byte_stream.hpp"

// Follows ProPresenter's current slide over its HTTP API.
namespace propresenter {

// The follower's settings; the owner may change them before Run.
class Client {
 public:
  std::string base_url;  // no trailing "/"
  base::Logf logf;       // empty: lines are dropped
  std::function<void(bool connected)> on_connect;
  base::Duration settle = std::chrono::milliseconds(80);  // quiet time before a report
  // Longest silence of an update stream that carries ProPresenter's heartbeat, a record a second.
  base::Duration stall_timeout = std::chrono::seconds(10);
  // ProPresenter's stream can leave changes out: after this long without a record of the followed
  // items, they are asked for.
  base::Duration check_every = std::chrono::seconds(2);
  // A stream asked for the heartbeat that has carried none this long is followed as one without.
  base::Duration heartbeat_grace = std::chrono::seconds(3);
  // The changes found by asking, and failed asks, are logged at most once per this.
  base::Duration report_every = std::chrono::minutes(1);
  base::Duration min_backoff = std::chrono::milliseconds(500);
  // ProPresenter runs nearby and restarts in seconds, and a refused connection costs nothing.
  base::Duration max_backoff = std::chrono::seconds(2);

  // Follows ProPresenter until `ctx` ends, calling `on_change` at the start of every connection
  // and whenever what is on screen changed; returns ctx.Err().
  boost::asio::awaitable<base::Error> Run(base::Context ctx,
                                          std::function<void(const Current&)> on_change);

  // One connection, from its first request until it ends; says why it ended.
  boost::asio::awaitable<base::Error> follow(const base::Context& ctx,
                                             const std::function<void(const Current&)>& on_change);
  // One status item ("status/slide"): its JSON, "null" for 204 or an empty body.
  boost::asio::awaitable<base::Result<std::string>> get(const base::Context& ctx,
                                                        std::string_view path);

 private:
  using Clock = std::chrono::steady_clock;
  // The reader's hand-over of updates to the connection's loop.
  struct Handover;
  // Which of the slide and its index the records of an unreported burst carried.
  struct Burst {
    bool slide = false;
    bool index = false;
  };
  // The reader task: splits the stream into updates and hands each over.
  static boost::asio::awaitable<void> readLoop(base::Context ctx,
                                               std::shared_ptr<stream::ByteStream> body,
                                               std::shared_ptr<Handover> h);
  // Reports what shows, then folds the stream's updates into `st`, asks ProPresenter whenever
  // the stream has been quiet, and reports each settled change, until the connection ends; says
  // why.
  boost::asio::awaitable<base::Error> watch(const base::Context& conn, State& st, Handover& h,
                                            const std::function<void(const Current&)>& on_change);
  // Reads the three followed items into `st`; the first failure, as a connection ends with it.
  boost::asio::awaitable<base::Error> readItems(const base::Context& ctx, State& st);
  // Reads `item` into `st`; what failed, if anything.
  boost::asio::awaitable<base::Error> readItem(const base::Context& ctx, State& st,
                                               std::string_view item);
  // A slide that moved since `last` without its index (no record of it in `burst`, or an index
  // that stayed), or an index without its slide: reads the other into `st`, so that the two are
  // reported together.
  boost::asio::awaitable<void> completeBurst(const base::Context& ctx, State& st,
                                             const Current& last, Burst burst);
  // Opens the update stream. Whatever ProPresenter refuses is left out at once and for the rest
  // of the run; only a refusal of the smallest subscription fails.
  boost::asio::awaitable<base::Result<std::unique_ptr<stream::ByteStream>>> subscribe(
      const base::Context& ctx);
  // Logs a failed ask, at most once per report_every.
  void askFailed(const base::Error& err);
  void log(std::string_view line) const {
    if (logf) logf(line);
  }

  Items subscribed_ = kSubscribedItems;  // what ProPresenter has not refused in this run
  bool no_heartbeat_logged_ = false;
  Tally missed_;
  std::optional<Clock::time_point> ask_failed_logged_;
};

// A follower of the ProPresenter API at `base_url`, with the defaults.
Client New(std::string_view base_url);

}  // namespace propresenter
