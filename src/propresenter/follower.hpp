#pragma once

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
  // Longest silence of the update stream. With the heartbeat, a record comes every second; a
  // ProPresenter without it is asked after this long whether the stream missed anything.
  base::Duration stall_timeout = std::chrono::seconds(10);
  base::Duration min_backoff = std::chrono::milliseconds(500);
  base::Duration max_backoff = std::chrono::seconds(15);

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
  // The reader's hand-over of updates to the connection's loop.
  struct Handover;
  // The reader task: splits the stream into updates and hands each over.
  static boost::asio::awaitable<void> readLoop(base::Context ctx,
                                               std::shared_ptr<stream::ByteStream> body,
                                               std::shared_ptr<Handover> h);
  // Reports what shows, then folds the stream's updates into `st` and reports each settled
  // change, until the connection ends; says why.
  boost::asio::awaitable<base::Error> watch(const base::Context& conn, State& st, Handover& h,
                                            const std::function<void(const Current&)>& on_change);
  // Reads the three followed items into `st`; the first failure, as a connection ends with it.
  boost::asio::awaitable<base::Error> readItems(const base::Context& ctx, State& st);
  // Opens the update stream. When ProPresenter does not know the heartbeat, subscribes again
  // without it, and keeps doing so for the rest of the run.
  boost::asio::awaitable<base::Result<std::unique_ptr<stream::ByteStream>>> subscribe(
      const base::Context& ctx);
  void log(std::string_view line) const {
    if (logf) logf(line);
  }

  bool heartbeat_refused_ = false;
};

// A follower of the ProPresenter API at `base_url`, with the defaults.
Client New(std::string_view base_url);

}  // namespace propresenter
