#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "bridge/config.hpp"
#include "events/events.hpp"

// The records the desktop app reads and writes, with their JSON.
namespace control {

// What the app sets. The token travels only inward; the manager keeps it apart.
struct Settings {
  std::string pro_url;
  std::string server_url;
  std::string church;
  std::string token;       // "token", left out when empty
  bool has_token = false;  // outward only: whether a bridge token is held
  bridge::Selection selection;
};

// The state of one connection.
struct Conn {
  std::string url;
  bool connected = false;
  std::string error;  // left out when empty
};

struct Status {
  bool running = false;
  Conn propresenter;
  Conn server;
  bool audio_flowing = false;
  std::shared_ptr<const events::Slide> slide;  // null when none
  std::int64_t slides_sent = 0;
  bool ended = false;
  Settings settings;
};

// A library, presentation or playlist entry.
struct Ref {
  std::string uuid;
  std::string name;
};

struct Library {
  Ref ref;
  std::vector<Ref> presentations;
};

// One slide as the bridge would treat it.
struct PreviewSlide {
  std::int64_t index = 0;
  std::string text;
  events::Extras extras;
  bool enabled = false;
  std::string group;
  bool sent = false;
};

struct Presentation {
  Ref ref;
  std::vector<PreviewSlide> slides;
};

boost::json::value ToJSON(const Settings& s);
boost::json::value ToJSON(const Conn& c);
boost::json::value ToJSON(const Status& s);
boost::json::value ToJSON(const std::vector<Library>& libs);
boost::json::value ToJSON(const Presentation& p);

// Reads settings from the first JSON value of `body` (whatever follows is not looked at). Keys
// match without regard to case; missing keys leave the field empty (end_index -1); null is an
// empty record. Fails on a malformed or cut-off value or a member of the wrong type.
base::Result<Settings> DecodeSettings(std::string_view body);

}  // namespace control
