#include "audio/health.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace audio {

using namespace std::chrono_literals;

namespace {

constexpr auto kChunk = std::chrono::duration_cast<Health::Clock::duration>(100ms);

// No signal: 2 s of chunks whose peak is under -90 dBFS (one least significant bit is -90.3, so
// dither alone counts as none). Half a second of signal ends it, so that a dead input's stray
// click does not make the state flicker.
constexpr int kNoSignalChunks = 20;
constexpr int kSignalBackChunks = 5;
constexpr double kDeadPeakDbfs = -90;
// Silence as broadcast monitors call it, for longer than a pause in a sermon.
constexpr int kSilentChunks = 300;
constexpr double kSilentUnderDbfs = -50;
constexpr double kSilentOverDbfs = -45;
// A clip in three chunks within 10 s; over after 10 s without one.
constexpr std::int64_t kClipWindowChunks = 100;
constexpr int kClippedChunks = 3;
constexpr std::int64_t kClipMemoryChunks = 600;
constexpr auto kStallAfter = std::chrono::duration_cast<Health::Clock::duration>(2s);
// A live source that falls this much further behind the clock than it ever was has lost audio.
// Its lag may also shrink (a burst after a pause); the high mark then sinks slowly, 1 ms a chunk,
// so that a backlog at the start does not hide a later loss for long.
constexpr auto kGapOver = std::chrono::duration_cast<Health::Clock::duration>(250ms);
constexpr auto kLagDecay = std::chrono::duration_cast<Health::Clock::duration>(1ms);

std::size_t Index(HealthState s) {
  return static_cast<std::size_t>(s);
}

}  // namespace

std::string_view StateName(HealthState s) {
  switch (s) {
    case HealthState::kOk:
      return "ok";
    case HealthState::kNoSignal:
      return "no_signal";
    case HealthState::kSilent:
      return "silent";
    case HealthState::kClipping:
      return "clipping";
    case HealthState::kStalled:
      return "stalled";
  }
  return "ok";
}

std::string_view Advice(HealthState s) {
  switch (s) {
    case HealthState::kOk:
      break;
    case HealthState::kNoSignal:
      return "check the microphone permission (README), the mute switch and the input device";
    case HealthState::kSilent:
      return "check that the right input is chosen, the microphone is on and its channel is up";
    case HealthState::kClipping:
      return "turn the input gain down until the loudest speech peaks below -6 dBFS";
    case HealthState::kStalled:
      return "check that the input device is still plugged in and that ffmpeg or the app is "
             "still sending";
  }
  return "";
}

std::string FormatDbfs(double dbfs) {
  return fmt::format("{}", std::lround(dbfs));
}

Health::Health(bool live, Clock::time_point start)
    : live_(live), since_(start), report_due_(start + kReportEvery) {}

Health::Lines Health::Chunk(std::span<const std::uint8_t> pcm, Clock::time_point now) {
  Lines out;
  const std::int64_t index = chunks_++;
  last_ = meter_.Measure(pcm);

  if (live_) {
    if (!first_at_) first_at_ = now;
    const Clock::duration lag = now - (*first_at_ + index * kChunk);
    if (lag > max_lag_ + kGapOver) {
      gap(lag - max_lag_);
      max_lag_ = lag;
    } else {
      max_lag_ = std::max(lag, max_lag_ - kLagDecay);
    }
  }
  last_at_ = now;

  if (last_.all_zero || last_.peak_dbfs < kDeadPeakDbfs) {
    if (dead_run_ == 0) dead_all_zero_ = true;
    dead_all_zero_ = dead_all_zero_ && last_.all_zero;
    ++dead_run_;
    live_run_ = 0;
    if (dead_run_ >= kNoSignalChunks) no_signal_ = true;
  } else {
    dead_run_ = 0;
    ++live_run_;
    if (live_run_ >= kSignalBackChunks) no_signal_ = false;
  }

  const double rolling = meter_.rolling_rms_dbfs();
  quiet_run_ = rolling < kSilentUnderDbfs ? quiet_run_ + 1 : 0;
  if (quiet_run_ >= kSilentChunks) silent_ = true;
  if (rolling > kSilentOverDbfs) silent_ = false;

  while (!clips_.empty() && clips_.front() <= index - kClipMemoryChunks) clips_.pop_front();
  if (last_.clipped()) {
    clips_.push_back(index);
    ++window_clipped_;
  }
  recent_clips_ = 0;
  for (auto it = clips_.rbegin(); it != clips_.rend() && *it > index - kClipWindowChunks; ++it) {
    ++recent_clips_;
  }
  if (recent_clips_ >= kClippedChunks) clipping_ = true;
  if (recent_clips_ == 0) clipping_ = false;

  window_mean_squares_ += last_.mean_square;
  ++window_chunks_;
  window_peak_ = std::max(window_peak_, last_.peak_dbfs);

  stalled_ = false;
  const HealthState next = judge();
  if (next != state_) enter(next, now, out);
  return out;
}

void Health::Queued(bool taken) {
  if (taken) {
    if (drop_run_ > 0) gap(drop_run_ * kChunk);
    drop_run_ = 0;
    return;
  }
  ++dropped_;
  ++window_dropped_;
  ++drop_run_;
}

void Health::Ended() {
  ended_ = true;
}

Health::Lines Health::Tick(Clock::time_point now) {
  Lines out;
  if (live_ && heard() && !ended_ && !stalled_ && now - *last_at_ >= kStallAfter) {
    stalled_ = true;
    enter(HealthState::kStalled, now, out);
  }
  if (now >= report_due_) {
    if (window_chunks_ > 0) {
      out.push_back(fmt::format(
          "audio: last 5m: level {} dBFS (peak {}), {} clipped chunks, {} dropped, {} gaps",
          FormatDbfs(MeanSquareDbfs(window_mean_squares_ / static_cast<double>(window_chunks_))),
          FormatDbfs(window_peak_), window_clipped_, window_dropped_, window_gaps_));
    } else if (heard()) {
      out.push_back(fmt::format("audio: last 5m: no audio from the source, {} dropped, {} gaps",
                                window_dropped_, window_gaps_));
    }
    window_mean_squares_ = 0;
    window_chunks_ = 0;
    window_peak_ = kFloorDbfs;
    window_clipped_ = window_dropped_ = window_gaps_ = 0;
    report_due_ += kReportEvery;
    // After a long sleep, one report for all of it rather than a burst.
    if (report_due_ <= now) report_due_ = now + kReportEvery;
  }
  return out;
}

Health::Clock::time_point Health::next_tick() const {
  Clock::time_point due = report_due_;
  if (live_ && heard() && !ended_ && !stalled_) due = std::min(due, *last_at_ + kStallAfter);
  return due;
}

std::int64_t Health::gaps() const {
  return gaps_ + (drop_run_ > 0 ? 1 : 0);
}

Health::Clock::duration Health::longest_gap() const {
  return std::max(longest_gap_, drop_run_ * kChunk);
}

Health::Clock::duration Health::time_in(HealthState s, Clock::time_point now) const {
  Clock::duration d = time_in_[Index(s)];
  if (s == state_ && now > since_) d += now - since_;
  return d;
}

HealthState Health::judge() const {
  if (stalled_) return HealthState::kStalled;
  if (no_signal_) return HealthState::kNoSignal;
  if (silent_) return HealthState::kSilent;
  if (clipping_) return HealthState::kClipping;
  return HealthState::kOk;
}

void Health::enter(HealthState next, Clock::time_point now, Lines& out) {
  if (now > since_) time_in_[Index(state_)] += now - since_;
  const HealthState was = state_;
  state_ = next;
  since_ = now;
  std::string line;
  switch (next) {
    case HealthState::kOk:
      if (was == HealthState::kClipping) {
        line = fmt::format("audio: clipping over, level {} dBFS (peak {})",
                           FormatDbfs(last_.rms_dbfs), FormatDbfs(last_.peak_dbfs));
      } else if (was == HealthState::kStalled) {
        // The source delivers again; what it delivers is judged as it comes.
        line = fmt::format("audio: audio back, level {} dBFS", FormatDbfs(last_.rms_dbfs));
      } else {
        line = fmt::format("audio: signal back, level {} dBFS", FormatDbfs(last_.rms_dbfs));
      }
      break;
    case HealthState::kNoSignal:
      line = fmt::format("audio: no signal for 2s ({}): {}",
                         dead_all_zero_ ? "every sample is zero" : "the peak stays under -90 dBFS",
                         Advice(next));
      break;
    case HealthState::kSilent:
      line = fmt::format("audio: silent for 30s (level {} dBFS, under -50): {}",
                         FormatDbfs(meter_.rolling_rms_dbfs()), Advice(next));
      break;
    case HealthState::kClipping:
      line = fmt::format("audio: clipping ({} chunks clipped within 10s): {}", recent_clips_,
                         Advice(next));
      break;
    case HealthState::kStalled:
      line = fmt::format("audio: stalled (nothing from the source for 2s): {}", Advice(next));
      break;
  }
  out.push_back(std::move(line));
}

void Health::gap(Clock::duration d) {
  ++gaps_;
  ++window_gaps_;
  longest_gap_ = std::max(longest_gap_, d);
}

}  // namespace audio
