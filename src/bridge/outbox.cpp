#include "bridge/outbox.hpp"

#include <utility>

#include <fmt/format.h>

#include "bridge/server.hpp"

namespace bridge {

Outbox::Outbox(Settings settings, base::Doorbell* bell)
    : settings_(settings), slides_(64, bell), audio_(20, bell), ended_(1, bell) {}

bool Outbox::OfferSlide(std::shared_ptr<const events::Slide> s) {
  return slides_.TryPush(std::move(s));
}

bool Outbox::OfferEnd() {
  return ended_.TryPush(EndSignal{});
}

bool Outbox::OfferChunk(audio::Chunk c) {
  return audio_.TryPush(std::move(c));
}

void Outbox::Begin(std::shared_ptr<const events::Slide> current) {
  connected_ = true;
  shut_down_ = false;
  audio_waits_.reset();
  writable_.reset();
  // A server that connects late gets the slide on screen, not the ones it missed.
  slides_.Clear();
  resend_slide_ = std::move(current);
  resend_end_ = owed_end_.has_value();
}

Outbox::Action Outbox::Next(const Facts& facts, Now now) {
  // The start of a connection goes out before anything else is looked at.
  if (resend_slide_) return WriteSlide{std::exchange(resend_slide_, nullptr)};
  if (std::exchange(resend_end_, false) && owed_end_) {
    // Unchanged: its time tells when the service ended, not when this connection came.
    owed_end_->written = now.mono;
    return WriteEnd{owed_end_->end};
  }
  // The link's answer is acted on at once: a chunk goes out, or waiting has lasted too long.
  if (const auto writable = std::exchange(writable_, std::nullopt)) {
    if (*writable) {
      if (auto chunk = audio_.TryPop()) {
        audio_waits_.reset();
        return WriteChunk{std::move(*chunk)};
      }
    } else if (audio_waits_ && now.mono >= *audio_waits_ + kWriteLimit) {
      // Nothing left the kernel's small queue for the whole write limit: as a write that timed
      // out, the connection is given up.
      return Fail{base::Errorf("write: timed out after {}", base::FormatDuration(kWriteLimit))};
    }
  }
  // A shutdown comes before the reader's end, so it is never taken for a lost connection.
  if (facts.reader == Reader::kShutdown) {
    shut_down_ = true;
    return Close{.code = 1000, .reason = "stopped by server", .why = ErrStopped()};
  }
  if (facts.stopped) {
    Close stop{.code = 1000, .reason = "bridge stopping", .why = facts.stopped};
    if (settings_.end_on_exit) stop.end_first = events::ServiceEnded{now.wall};
    return stop;
  }
  if (facts.reader != Reader::kReading) {
    const base::Error closed = base::Error::New("connection closed");
    if (facts.reader == Reader::kTooBig) {
      return Close{.code = 1009,
                   .reason = fmt::format("read limited at {} bytes", kReadLimit + 1),
                   .why = closed};
    }
    return Fail{closed};
  }
  // Slides first: they are small and rare, so they cost the audio nothing, and one shown before
  // the end of the service still goes before it.
  if (auto slide = slides_.TryPop()) return WriteSlide{std::move(*slide)};
  if (ended_.TryPop()) {
    owed_end_ = SentEnd{events::ServiceEnded{now.wall}, now.mono};
    return WriteEnd{owed_end_->end};
  }
  if (!audio_.empty()) {
    // A chunk is written only when the kernel holds few unsent bytes, so a slide that comes next
    // never waits behind more. What the link cannot carry waits in the audio queue, whose rule
    // drops what is too much.
    if (!audio_waits_) audio_waits_ = now.mono;
    return WaitWritable{*audio_waits_ + kWriteLimit};
  }
  return Sleep{};
}

void Outbox::Writable(bool yes) {
  writable_ = yes;
}

void Outbox::Ended(const Facts& facts, Clock::time_point now) {
  connected_ = false;
  // Not after our own close (a stop, the server's shutdown), nor after the server closed in order.
  const bool failed = !(shut_down_ || facts.stopped || facts.reader == Reader::kClosedInOrder);
  if (owed_end_ && (!failed || now - owed_end_->written > settings_.end_resend_within)) {
    owed_end_.reset();
  }
}

}  // namespace bridge
