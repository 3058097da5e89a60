#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "audio/health.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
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

// How the running run's audio is doing. Levels are whole dBFS; none before the first chunk.
struct AudioHealth {
  std::string state;  // "ok", "no_signal", "silent", "clipping", "stalled"
  base::SysTime since;
  std::string advice;  // what to check; empty when ok
  std::optional<std::int64_t> peak_dbfs;
  std::optional<std::int64_t> rms_dbfs;
  std::optional<std::int64_t> rms_3s_dbfs;
  std::int64_t clipped_chunks_last_minute = 0;
  std::int64_t chunks_sent = 0;
  std::int64_t chunks_dropped = 0;
  std::int64_t seconds_sent = 0;  // whole seconds of audio
};

// The counts of the current or last run: what its summary in the log says.
struct RunSummary {
  base::SysTime started_at;
  std::int64_t ran_seconds = 0;
  std::int64_t slides_sent = 0;  // written to the notes server, resends not counted
  std::int64_t audio_chunks_produced = 0;
  std::int64_t audio_chunks_sent = 0;
  std::int64_t audio_produced_seconds = 0;
  std::int64_t audio_sent_seconds = 0;
  std::int64_t audio_sent_percent = 0;  // rounded down: 100 only when nothing was lost
  std::int64_t gaps = 0;
  std::int64_t longest_gap_ms = 0;
  std::int64_t server_reconnections = 0;
  std::int64_t propresenter_reconnections = 0;
  // Whole seconds in each audio state other than ok, in the order of audio::kTroubles.
  std::array<std::int64_t, std::size(audio::kTroubles)> audio_state_seconds{};
  std::optional<base::SysTime> service_ended_at;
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
  std::optional<AudioHealth> audio_health;  // while a run is active
  std::optional<RunSummary> summary;        // from the first start on
};

// One chunk's levels for a meter; `seq` counts the run's chunks from 1.
struct ChunkLevel {
  std::int64_t seq = 0;
  std::int64_t peak_dbfs = 0;
  std::int64_t rms_dbfs = 0;
  bool clipped = false;
};

// The last second of the running run's audio, for a level meter.
struct Levels {
  std::optional<std::string> state;  // none while no run is active
  std::string advice;
  std::vector<ChunkLevel> levels;  // oldest first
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
boost::json::value ToJSON(const Levels& l);
boost::json::value ToJSON(const std::vector<Library>& libs);
boost::json::value ToJSON(const Presentation& p);

// Reads settings from the first JSON value of `body` (whatever follows is not looked at). Keys
// match without regard to case; missing keys leave the field empty (end_index -1); null is an
// empty record. Fails on a malformed or cut-off value or a member of the wrong type.
base::Result<Settings> DecodeSettings(std::string_view body);

}  // namespace control
