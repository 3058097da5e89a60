#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/level.hpp"

namespace audio {

// How the audio of a run is doing. A source that runs but carries nothing useful is the common
// way a sermon recording is lost: a muted or wrong input, a refused microphone permission (zeros,
// no error), a device that froze, a gain set too hot.
enum class HealthState {
  kOk,
  kNoSignal,  // every sample zero, or the peak under -90 dBFS, for 2 s
  kSilent,    // the 3 s RMS under -50 dBFS for 30 s; over when it rises above -45 dBFS
  kClipping,  // 3 or more chunks with a clip within 10 s; over after 10 s without one
  kStalled,   // a live source that has delivered audio has delivered nothing for 2 s
};
inline constexpr std::size_t kHealthStates = 5;
// The states other than ok, in the order they are reported.
inline constexpr HealthState kTroubles[] = {HealthState::kNoSignal, HealthState::kSilent,
                                            HealthState::kClipping, HealthState::kStalled};

// "ok", "no_signal", "silent", "clipping", "stalled".
std::string_view StateName(HealthState s);
// What the operator should check in state `s`; empty for kOk.
std::string_view Advice(HealthState s);

// The health of one run's audio, free of I/O and clocks: told each chunk with the time it came,
// whether the queue took it, and the time between chunks, it keeps the levels, the state and the
// counts, and says what to log. Conditions on the signal are counted in chunks of audio (2 s is
// 20 chunks), so a source that delivers in bursts, or a file played faster than real time, is
// judged by its audio; a stall and the times shown are on the clock given.
class Health {
 public:
  using Clock = std::chrono::steady_clock;
  using Lines = std::vector<std::string>;

  // Every this long, Tick gives one line with the level and the counts.
  static constexpr Clock::duration kReportEvery = std::chrono::minutes(5);

  // `live`: the source captures as it happens (a microphone, standard input, the app's audio), so
  // a pause is a stall and loses audio; a file is not live. Watching begins at `start`.
  Health(bool live, Clock::time_point start);

  // A chunk of s16le PCM from the source at `now`: measured, and the state follows. Returns the
  // lines to log.
  Lines Chunk(std::span<const std::uint8_t> pcm, Clock::time_point now);
  // Whether the run's queue took the chunk just measured; audio it refused never reaches the
  // notes server.
  void Queued(bool taken);
  // The source has ended: what follows is no stall.
  void Ended();
  // Time has passed without a chunk: a stall, the report every 5 minutes. Returns the lines to log.
  Lines Tick(Clock::time_point now);
  // When Tick has something to do next.
  Clock::time_point next_tick() const;

  HealthState state() const { return state_; }
  Clock::time_point since() const { return since_; }
  // Whether any chunk has come.
  bool heard() const { return chunks_ > 0; }
  // The last chunk's levels.
  const Level& last() const { return last_; }
  double rolling_rms_dbfs() const { return meter_.rolling_rms_dbfs(); }
  // Chunks with a clip among the last minute of audio.
  int clipped_last_minute() const { return static_cast<int>(clips_.size()); }
  std::int64_t chunks() const { return chunks_; }
  std::int64_t dropped() const { return dropped_; }
  // Stretches of audio the notes server misses: chunks the queue dropped in a row, or a live
  // source falling behind the clock by more than 250 ms.
  std::int64_t gaps() const;
  Clock::duration longest_gap() const;
  // How long the audio has been in `s` up to `now`.
  Clock::duration time_in(HealthState s, Clock::time_point now) const;

 private:
  // The state the conditions call for.
  HealthState judge() const;
  // Moves to `next` at `now`, with the line that says so.
  void enter(HealthState next, Clock::time_point now, Lines& out);
  void gap(Clock::duration d);

  bool live_;
  Meter meter_;
  Level last_;
  HealthState state_ = HealthState::kOk;
  Clock::time_point since_;
  std::array<Clock::duration, kHealthStates> time_in_{};

  std::int64_t chunks_ = 0;
  std::int64_t dropped_ = 0;
  std::optional<Clock::time_point> first_at_, last_at_;
  bool ended_ = false;
  bool stalled_ = false;

  // The conditions, each latched with its own way back.
  int dead_run_ = 0;  // chunks in a row without signal
  bool dead_all_zero_ = true;
  int live_run_ = 0;  // chunks in a row with signal
  bool no_signal_ = false;
  int quiet_run_ = 0;  // chunks in a row with the 3 s RMS under -50 dBFS
  bool silent_ = false;
  std::deque<std::int64_t> clips_;  // indices of clipped chunks within the last minute
  int recent_clips_ = 0;            // of them, within the last 10 s
  bool clipping_ = false;

  // Gaps: dropped chunks in a row not yet counted, and how far a live source lags the clock.
  std::int64_t drop_run_ = 0;
  Clock::duration max_lag_{0};
  std::int64_t gaps_ = 0;
  Clock::duration longest_gap_{0};

  // The running 5-minute report.
  Clock::time_point report_due_;
  double window_mean_squares_ = 0;
  std::int64_t window_chunks_ = 0;
  double window_peak_ = kFloorDbfs;
  std::int64_t window_clipped_ = 0;
  std::int64_t window_dropped_ = 0;
  std::int64_t window_gaps_ = 0;
};

// A level for people: rounded to a whole dB.
std::string FormatDbfs(double dbfs);

}  // namespace audio
