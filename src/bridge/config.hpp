#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/source.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "events/events.hpp"
#include "net/websocket.hpp"

namespace bridge {

class RunTally;

// The chosen sermon presentation and its end marker slide.
struct Selection {
  std::string presentation_uuid;  // empty: no presentation chosen
  std::int64_t end_index = -1;    // negative: no end marker
};

// What a status record raised by a run is about.
enum class EventKind {
  kServer,        // the notes server connection came up or went down: connected, err
  kProPresenter,  // ProPresenter's connection came up or went down: connected
  kSlide,         // a slide was accepted for sending: slide
  kEnded,         // the presenter moved past the end marker
};

// A status record raised by a run.
struct Event {
  EventKind kind = EventKind::kServer;
  bool connected = false;
  std::string err;
  std::shared_ptr<const events::Slide> slide;
};

// Opens the WebSocket to the notes server at `endpoint` with `token` as the credential:
// DialServer's shape, so that tests can put a connection without a socket in its place.
using Dialer = std::function<boost::asio::awaitable<net::DialResult>(
    const base::Context& ctx, const std::string& endpoint, const std::string& token,
    const net::DialOptions& opts)>;

// The settings of one run.
struct Config {
  std::string pro_url;     // ProPresenter API address; empty disables slides
  std::string server_url;  // notes server: ws, wss, http or https
  std::string church;
  std::string token;                     // sent as a Bearer credential when not empty
  std::shared_ptr<audio::Source> audio;  // may be null: no audio; the owner closes it after Run
  bool end_on_exit = false;  // send service_ended when the run is cancelled while connected
  base::Logf logf;           // empty: log lines are dropped
  std::function<Selection()> selection;        // empty: no selection
  std::function<void(const Event&)> on_event;  // empty: events are dropped
  // The wait before reconnecting starts at min_backoff and doubles up to max_backoff.
  base::Duration min_backoff = std::chrono::milliseconds(500);
  base::Duration max_backoff = std::chrono::seconds(15);
  // The server connection's dead-path timers and close limits; tests shorten them.
  net::DialOptions dial;
  // Empty: DialServer.
  Dialer dialer;
  // The longest silence of ProPresenter's update stream, whose heartbeat ticks every second;
  // tests shorten it.
  base::Duration pro_stall_timeout = std::chrono::seconds(10);
  // Audio dropped because the link to the server is slower than the audio is reported at most this
  // often.
  base::Duration audio_drop_report = std::chrono::seconds(10);
  // Audio keeps within the in-flight budget (bridge::Budget), so that slides do not wait behind a
  // modem's deep buffer. Off: beside another flow that fills the link, the budget cannot always
  // tell that flow's queue from its own in time, and the audio then starves.
  bool audio_budget = false;
  // What the run does, counted as it goes (bridge/tally.hpp); empty: Run keeps its own. The
  // caller may read it while the run lasts and after.
  std::shared_ptr<RunTally> tally;
};

}  // namespace bridge
