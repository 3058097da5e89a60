#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ProPresenter's names for the status items the follower reads and subscribes to.
namespace propresenter {

inline constexpr std::string_view kSlideItem = "status/slide";
inline constexpr std::string_view kIndexItem = "presentation/slide_index";
inline constexpr std::string_view kLayersItem = "status/layers";
// Sends a record every second whatever the screen does: the stream's heartbeat.
inline constexpr std::string_view kHeartbeatItem = "timer/system_time";

// The three items that make up what is on screen, in the order they are read.
inline constexpr std::string_view kFollowedItems[] = {kSlideItem, kIndexItem, kLayersItem};

// Item names, in the order they are subscribed to.
using Items = std::vector<std::string_view>;

// The full subscription. Only status/slide is needed to follow the slides: what the stream does
// not carry is found by asking, as is anything the stream forgets to say.
inline const Items kSubscribedItems = {kSlideItem, kIndexItem, kLayersItem, kHeartbeatItem};

// The item `url` names: ProPresenter writes "status/slide" bare or after "/", "v1/" or "/v1/".
constexpr std::string_view ItemName(std::string_view url) {
  if (url.starts_with('/')) url.remove_prefix(1);
  if (url.starts_with("v1/")) url.remove_prefix(3);
  return url;
}

// The body of the update stream request for `items`: their names as a compact JSON array.
std::string UpdatesBody(const Items& items);

// What is left to try after ProPresenter refused a subscription.
struct Fallback {
  Items next;     // the smaller subscription, asked for at once
  Items dropped;  // what it leaves out, in subscription order
};

// What to subscribe to after ProPresenter answered `status` with `body` to a subscription of
// `asked`; nullopt when the answer is no refusal (not a 4xx) or nothing is left to leave out.
// The shape of a refusal is nowhere fixed, so any 4xx drops the heartbeat whatever the body says,
// along with any other item a JSON body names. A refusal without the heartbeat that names nothing
// leaves status/slide alone.
std::optional<Fallback> AfterRefusal(const Items& asked, int status, std::string_view body);

}  // namespace propresenter
