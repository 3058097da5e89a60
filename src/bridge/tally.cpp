#include "bridge/tally.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "bridge/config.hpp"
#include "events/events.hpp"

namespace bridge {

namespace {

// The time of day on the local clock, as the log lines show it.
std::string LocalTimeOfDay(base::SysTime t) {
  const std::tm tm = base::LocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// To a tenth of a second: a summary is read by people.
std::string Seconds(RunTally::Clock::duration d) {
  return base::FormatDuration(
      base::Round(std::chrono::duration_cast<base::Duration>(d), std::chrono::milliseconds(100)));
}

// The text of a message's "type", or empty.
std::string TypeOf(std::string_view text) {
  auto env = events::Decode(text);
  return env ? env->type : std::string();
}

}  // namespace

void RunTally::Begin(Clock::time_point now, base::SysTime wall, Parts parts) {
  started_ = now;
  started_wall_ = wall;
  parts_ = parts;
  if (parts.audio) audio_.emplace(parts.live_audio, now);
}

void RunTally::Finish(Clock::time_point now) {
  finished_ = now;
}

audio::Health::Lines RunTally::Chunk(std::span<const std::uint8_t> pcm, Clock::time_point now) {
  if (!audio_) audio_.emplace(true, now);
  audio::Health::Lines lines = audio_->Chunk(pcm, now);
  const audio::Level& l = audio_->last();
  if (recent_.size() == kRecentLevels) recent_.pop_front();
  recent_.push_back(ChunkLevel{audio_->chunks(), l.peak_dbfs, l.rms_dbfs, l.clipped()});
  return lines;
}

void RunTally::Queued(bool taken) {
  if (audio_) audio_->Queued(taken);
}

void RunTally::SourceEnded() {
  if (audio_) audio_->Ended();
}

audio::Health::Lines RunTally::Tick(Clock::time_point now) {
  if (!audio_) return {};
  return audio_->Tick(now);
}

RunTally::Clock::time_point RunTally::next_tick() const {
  return audio_ ? audio_->next_tick() : Clock::time_point::max();
}

bool RunTally::Wrote(bool binary, std::string_view data, base::SysTime wall) {
  if (binary) {
    ++chunks_sent_;
    return false;
  }
  const std::string type = TypeOf(data);
  if (type == events::kSlideType) {
    // A new connection is sent the slide on screen again, byte for byte.
    if (data != last_slide_) ++slides_sent_;
    last_slide_ = std::string(data);
  } else if (type == events::kServiceEndedType && !service_ended_) {
    service_ended_ = wall;
    return end_marker_;
  }
  return false;
}

void RunTally::Note(const Event& e) {
  switch (e.kind) {
    case EventKind::kServer:
      if (e.connected) ++server_connections_;
      break;
    case EventKind::kProPresenter:
      if (e.connected) ++pro_connections_;
      break;
    case EventKind::kEnded:
      end_marker_ = true;
      break;
    case EventKind::kSlide:
      break;
  }
}

RunTally::Clock::duration RunTally::ran(Clock::time_point now) const {
  return (finished_ ? *finished_ : now) - started_;
}

std::int64_t RunTally::server_reconnections() const {
  return server_connections_ > 0 ? server_connections_ - 1 : 0;
}

std::int64_t RunTally::pro_reconnections() const {
  return pro_connections_ > 0 ? pro_connections_ - 1 : 0;
}

std::vector<std::string> RunTally::Summary(Clock::time_point now) const {
  const Clock::time_point end = finished_ ? *finished_ : now;
  const auto wall_end =
      started_wall_ + std::chrono::duration_cast<base::SysTime::duration>(end - started_);
  std::vector<std::string> out;
  out.push_back(fmt::format("summary: ran {}, from {} to {}", Seconds(end - started_),
                            LocalTimeOfDay(started_wall_), LocalTimeOfDay(wall_end)));

  std::string ended = "no end of service was sent";
  if (service_ended_) {
    ended = fmt::format("the service ended at {} ({})", LocalTimeOfDay(*service_ended_),
                        end_marker_ ? "moved past the end marker" : "the bridge stopped");
  }
  out.push_back(fmt::format("summary: {} slides sent; {}", slides_sent_, ended));

  if (!audio_) {
    out.push_back("summary: no audio source");
  } else {
    const auto chunk = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100));
    const std::int64_t produced = audio_->chunks();
    std::string share;
    if (produced > 0) {
      // Rounded down: 100.0% only when nothing was lost.
      share = fmt::format(" ({:.1f}%)", static_cast<double>(chunks_sent_ * 1000 / produced) / 10);
    }
    std::string gaps = fmt::format("{} gaps", audio_->gaps());
    if (audio_->gaps() > 0) gaps += ", the longest " + Seconds(audio_->longest_gap());
    out.push_back(fmt::format("summary: audio {} produced, {} sent{}, {} chunks dropped; {}",
                              Seconds(produced * chunk), Seconds(chunks_sent_ * chunk), share,
                              audio_->dropped(), gaps));
    std::string states;
    for (audio::HealthState s : audio::kTroubles) {
      if (!states.empty()) states += ", ";
      states += fmt::format("{} {}", audio::StateName(s), Seconds(audio_->time_in(s, end)));
    }
    out.push_back("summary: audio states: " + states);
  }

  std::string links = server_connections_ == 0
                          ? std::string("notes server never reached")
                          : fmt::format("notes server {}", server_reconnections());
  if (!parts_.pro) {
    links += ", ProPresenter not followed";
  } else if (pro_connections_ == 0) {
    links += ", ProPresenter never reached";
  } else {
    links += fmt::format(", ProPresenter {}", pro_reconnections());
  }
  out.push_back("summary: reconnections: " + links);
  return out;
}

}  // namespace bridge
