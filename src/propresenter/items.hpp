#pragma once

#include <string_view>

// ProPresenter's names for the status items the follower reads and subscribes to.
namespace propresenter {

inline constexpr std::string_view kSlideItem = "status/slide";
inline constexpr std::string_view kIndexItem = "presentation/slide_index";
inline constexpr std::string_view kLayersItem = "status/layers";
// Sends a record every second whatever the screen does: the stream's heartbeat.
inline constexpr std::string_view kHeartbeatItem = "timer/system_time";

// The three items that make up what is on screen, in the order they are read.
inline constexpr std::string_view kFollowedItems[] = {kSlideItem, kIndexItem, kLayersItem};

// The bodies of the update stream request: with the heartbeat, and without it for a ProPresenter
// that does not know it.
inline constexpr std::string_view kUpdatesBody =
    R"(["status/slide","presentation/slide_index","status/layers","timer/system_time"])";
inline constexpr std::string_view kUpdatesBodyWithoutHeartbeat =
    R"(["status/slide","presentation/slide_index","status/layers"])";

// The item `url` names: ProPresenter writes "status/slide" bare or after "/", "v1/" or "/v1/".
constexpr std::string_view ItemName(std::string_view url) {
  if (url.starts_with('/')) url.remove_prefix(1);
  if (url.starts_with("v1/")) url.remove_prefix(3);
  return url;
}

// Whether `body`, ProPresenter's 400 answer to a subscription (a JSON array of the names it does
// not know), names the heartbeat.
bool RefusesHeartbeat(std::string_view body);

}  // namespace propresenter
