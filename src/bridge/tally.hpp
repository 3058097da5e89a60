#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/health.hpp"
#include "base/time.hpp"

namespace bridge {

struct Event;

// What one run has done, counted as it goes: the summary logged at its end, and the counts and
// the audio's health that control mode shows while it runs. Free of I/O and clocks: Run feeds it
// what happens with the time it happened. One event loop: whoever reads it between suspensions
// sees it whole.
class RunTally {
 public:
  using Clock = std::chrono::steady_clock;

  // One chunk's levels, for a meter; `seq` counts the run's chunks from 1.
  struct ChunkLevel {
    std::int64_t seq = 0;
    double peak_dbfs = audio::kFloorDbfs;
    double rms_dbfs = audio::kFloorDbfs;
    bool clipped = false;
  };
  // The last second of levels is kept.
  static constexpr std::size_t kRecentLevels = 10;

  // What a run is made of.
  struct Parts {
    bool pro = false;         // it follows ProPresenter
    bool audio = false;       // it has an audio source
    bool live_audio = false;  // which captures as it happens
  };

  // The run begins at `now` (`wall` on the wall clock).
  void Begin(Clock::time_point now, base::SysTime wall, Parts parts);
  // The run has ended.
  void Finish(Clock::time_point now);

  // A chunk from the source; returns the lines to log.
  audio::Health::Lines Chunk(std::span<const std::uint8_t> pcm, Clock::time_point now);
  // Whether the audio queue took that chunk.
  void Queued(bool taken);
  // The audio source has ended.
  void SourceEnded();
  // Time passes; returns the lines to log.
  audio::Health::Lines Tick(Clock::time_point now);
  // When Tick has something to do next.
  Clock::time_point next_tick() const;
  // A message written to the notes server at `wall`: an audio chunk, or a text message whose type
  // tells a slide (counted once however often it is resent) from the end of the service. True when
  // it was the first end of the service, reached by moving past the end marker: the service is
  // over, and its summary is due.
  bool Wrote(bool binary, std::string_view data, base::SysTime wall);
  // A status record the run raised.
  void Note(const Event& e);

  // The lines that end a run's log.
  std::vector<std::string> Summary(Clock::time_point now) const;

  Clock::time_point started() const { return started_; }
  base::SysTime started_wall() const { return started_wall_; }
  bool finished() const { return finished_.has_value(); }
  // How long the run has lasted, up to `now` or its end.
  Clock::duration ran(Clock::time_point now) const;
  std::int64_t slides_sent() const { return slides_sent_; }
  std::int64_t chunks_sent() const { return chunks_sent_; }
  // Connections after the first.
  std::int64_t server_reconnections() const;
  std::int64_t pro_reconnections() const;
  std::int64_t server_connections() const { return server_connections_; }
  // When the notes server was first told that the service has ended.
  std::optional<base::SysTime> service_ended() const { return service_ended_; }
  // The audio's health; null without an audio source.
  const audio::Health* audio() const { return audio_ ? &*audio_ : nullptr; }
  const std::deque<ChunkLevel>& recent() const { return recent_; }

 private:
  Clock::time_point started_{};
  base::SysTime started_wall_{};
  std::optional<Clock::time_point> finished_;
  Parts parts_;
  std::optional<audio::Health> audio_;
  std::deque<ChunkLevel> recent_;
  std::int64_t slides_sent_ = 0;
  std::string last_slide_;  // the slide message written last, to tell a resend
  std::int64_t chunks_sent_ = 0;
  std::int64_t server_connections_ = 0;
  std::int64_t pro_connections_ = 0;
  bool end_marker_ = false;
  std::optional<base::SysTime> service_ended_;
};

}  // namespace bridge
