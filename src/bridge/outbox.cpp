#include "bridge/outbox.hpp"

#include <algorithm>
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
  audio_waits_.reset();
  budget_ = Budget();
  writable_.reset();
  // A server that connects late gets the slide on screen, not the ones it missed.
  slides_.Clear();
  resend_slide_ = std::move(current);
  resend_end_ = owes_end();
}

bool Outbox::owes_end() const {
  return owed_ && (owed_->on_connection || owed_->copies < kEndCopies);
}

events::ServiceEnded Outbox::Copy() {
  ++owed_->copies;
  owed_->on_connection = true;
  return owed_->end;
}

Outbox::Action Outbox::Next(const Facts& facts, Now now) {
  // Read with the budget off too: the acknowledgements' progress bounds the wait for the link.
  if (facts.unacked && facts.written) {
    budget_.Observe(now.mono, *facts.written, *facts.unacked, facts.srtt);
  }
  // Nothing written is unacknowledged: the end of service among it has arrived.
  if (awaiting_ack() && facts.unacked == 0) owed_.reset();
  const std::optional<Clock::time_point> check =
      awaiting_ack() ? std::optional(now.mono + kAckEvery) : std::nullopt;
  // A shutdown comes before the reader's end, so it is never taken for a lost connection.
  if (facts.reader == Reader::kShutdown) {
    return Close{.code = 1000, .reason = "stopped by server", .why = ErrStopped()};
  }
  if (facts.stopped) {
    Stop(now);
    Close stop{.code = 1000, .reason = "bridge stopping", .why = facts.stopped};
    // One written on this connection needs no copy: the server's answer to the close proves it.
    if (owes_end() && !owed_->on_connection) stop.end_first = Copy();
    return stop;
  }
  // The start of a connection goes out before the rest.
  if (resend_slide_) return WriteSlide{std::exchange(resend_slide_, nullptr)};
  if (std::exchange(resend_end_, false) && owes_end() && !owed_->on_connection) {
    return WriteEnd{Copy()};
  }
  // Audio waiting for the link gives up when nothing was acknowledged for the whole write limit,
  // as a write that timed out would.
  std::optional<Clock::time_point> audio_due;
  if (audio_waits_) {
    audio_due = std::max(*audio_waits_, budget_.progressed().value_or(*audio_waits_)) + kWriteLimit;
  }
  const bool held = settings_.audio_budget && budget_.full();
  const auto timed_out = [&] {
    return Fail{base::Errorf("write: timed out after {}", base::FormatDuration(kWriteLimit))};
  };
  // The link's answer is acted on at once: a chunk goes out, or waiting has lasted too long.
  if (const auto writable = std::exchange(writable_, std::nullopt)) {
    if (*writable && !held) {
      if (auto chunk = audio_.TryPop()) {
        audio_waits_.reset();
        return WriteChunk{std::move(*chunk)};
      }
    } else if (audio_due && now.mono >= *audio_due) {
      return timed_out();
    }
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
    // A later end stands for an earlier one not yet known to have arrived.
    owed_ = OwedEnd{.end = events::ServiceEnded{now.wall}};
    return WriteEnd{Copy()};
  }
  if (!audio_.empty()) {
    // A chunk is written only when the kernel holds few unsent bytes and the network no more than
    // the budget, so a slide that comes next waits behind neither. What the link cannot carry
    // waits in the audio queue, whose rule drops what is too much.
    if (!audio_waits_) {
      audio_waits_ = now.mono;
      audio_due = std::max(now.mono, budget_.progressed().value_or(now.mono)) + kWriteLimit;
    }
    Clock::time_point deadline = *audio_due;
    if (check) deadline = std::min(deadline, *check);
    if (held) {
      if (now.mono >= *audio_due) return timed_out();
      // Acknowledgements wake nothing: read them again soon.
      return Sleep{std::min(deadline, now.mono + budget_.recheck())};
    }
    return WaitWritable{deadline};
  }
  return Sleep{check};
}

void Outbox::Writable(bool yes) {
  writable_ = yes;
}

void Outbox::Ended(bool close_answered) {
  connected_ = false;
  resend_slide_.reset();
  resend_end_ = false;
  if (!owed_ || !owed_->on_connection) return;
  owed_->on_connection = false;
  if (close_answered || owed_->copies >= kEndCopies) owed_.reset();
}

bool Outbox::Stop(Now now) {
  if (!std::exchange(stopping_, true)) {
    // A signal still queued is stamped now, as it would be when written; end_on_exit adds one
    // only when none is owed, so the server hears of the end once.
    if (ended_.TryPop() || (settings_.end_on_exit && !owes_end())) {
      owed_ = OwedEnd{.end = events::ServiceEnded{now.wall}};
    }
  }
  return owes_end();
}

}  // namespace bridge
