#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "propresenter/items.hpp"
#include "stream/byte_stream.hpp"

// ProPresenter's update stream request.
namespace propresenter {

struct Subscription {
  int status = 0;
  // With 200, the open stream's body.
  std::unique_ptr<stream::ByteStream> body;
  // With any other status, the start of the answer's body, as far as it came.
  std::string refusal;
};

// Subscribes to `items` at `base_url` (no trailing "/"). `ctx` bounds the wait for the answer's
// head and any refusal's body. Fails only with the transport's error: every status is an answer.
boost::asio::awaitable<base::Result<Subscription>> Subscribe(const base::Context& ctx,
                                                             const std::string& base_url,
                                                             const Items& items);

// What a short look at the update stream found.
enum class Heartbeat {
  kArrives,  // a timer/system_time record came
  kRefused,  // ProPresenter refused the subscription with a 4xx: it does not know timer/system_time
  kSilent,   // the stream opened, but no heartbeat came in time
};

// Subscribes as the follower does and watches the stream for up to `limit`; fails with the
// transport's error or, for an answer that is neither 200 nor a 4xx, "status/updates: HTTP %d".
boost::asio::awaitable<base::Result<Heartbeat>> ProbeHeartbeat(const base::Context& ctx,
                                                               const std::string& base_url,
                                                               base::Duration limit);

}  // namespace propresenter
