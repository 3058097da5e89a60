#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "stream/byte_stream.hpp"

// ProPresenter's update stream request.
namespace propresenter {

struct Subscription {
  // The open stream's body; null when ProPresenter refused the heartbeat.
  std::unique_ptr<stream::ByteStream> body;
  // ProPresenter answered 400 naming timer/system_time: an older version without it.
  bool heartbeat_refused = false;
};

// Subscribes to the followed items at `base_url` (no trailing "/"), and to the heartbeat when
// `heartbeat` is set. `ctx` bounds the wait for the answer's head and any refusal's body. Fails
// with the transport's error, or "status/updates: HTTP %d" for any other answer than 200 and the
// heartbeat's refusal.
boost::asio::awaitable<base::Result<Subscription>> Subscribe(const base::Context& ctx,
                                                             const std::string& base_url,
                                                             bool heartbeat);

// What a short look at the update stream found.
enum class Heartbeat {
  kArrives,  // a timer/system_time record came
  kRefused,  // ProPresenter does not know timer/system_time
  kSilent,   // the stream opened, but no heartbeat came in time
};

// Subscribes with the heartbeat and watches the stream for up to `limit`; fails as Subscribe.
boost::asio::awaitable<base::Result<Heartbeat>> ProbeHeartbeat(const base::Context& ctx,
                                                               const std::string& base_url,
                                                               base::Duration limit);

}  // namespace propresenter
