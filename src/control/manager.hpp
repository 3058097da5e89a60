#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/push_source.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "bridge/config.hpp"
#include "control/records.hpp"

namespace control {

// Checks that `raw` is an address with a host and one of `schemes` (compared without case).
base::Error checkURL(std::string_view raw, std::span<const std::string_view> schemes);

// The state behind the desktop app's control interface: the settings (the bridge token held
// apart, never written out), at most one bridge run, its status and the audio the app pushes.
// Everything runs on one event loop; no state is read and written across a suspension.
class Manager {
 public:
  // `initial` is taken as it is, without the checks of SetSettings.
  Manager(const boost::asio::any_io_executor& ex, Settings initial);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Drops lines until the owner sets it; handed to every run.
  base::Logf logf = base::DiscardLogf();

  // Normalises and checks `s`, then applies it. A non-empty token replaces the held one.
  base::Error SetSettings(Settings s);
  // Starts a run with the current settings: "already running", "set the server address and church
  // code first".
  base::Error Start();
  // Stops the run, if any, and waits for it at most 8 s.
  boost::asio::awaitable<void> Stop();
  // The status; while idle it first probes ProPresenter, at most every 3 s.
  boost::asio::awaitable<Status> Snapshot(const base::Context& ctx);
  // Cuts the app's audio into 3200-byte chunks for the run; dropped while idle. Never waits.
  void PushAudio(std::span<const std::uint8_t> pcm);
  // The last second of the running run's audio levels, for a meter. Never waits.
  Levels AudioLevels() const;
  // The current settings with the held token: where browsing finds ProPresenter and the notes
  // server. Never to be written out.
  Settings BrowseSettings() const;

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> runTask(base::Context ctx, bridge::Config cfg,
                                       std::shared_ptr<base::OneShot> done);
  void onEvent(const bridge::Event& e);
  // The settings as the app sees them: no token, only whether one is held.
  Settings shownSettings() const;

  boost::asio::any_io_executor ex_;
  Settings settings_;  // its token is always empty
  std::string token_;
  std::optional<base::Context> cancel_;  // set exactly while a run is active
  std::shared_ptr<base::OneShot> done_;  // set when the active run's task ends; names the run
  Conn pro_;
  Conn server_;
  std::shared_ptr<const events::Slide> slide_;
  std::int64_t sent_ = 0;
  bool ended_ = false;
  std::optional<Clock::time_point> last_audio_;
  std::optional<Clock::time_point> last_check_;
  std::shared_ptr<audio::PushSource> audio_;
  std::vector<std::uint8_t> pending_;
  // What the current or last run has done; null before the first start.
  std::shared_ptr<bridge::RunTally> tally_;
};

}  // namespace control
