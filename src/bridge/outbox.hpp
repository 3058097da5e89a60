#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/source.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "bridge/budget.hpp"
#include "events/events.hpp"

namespace bridge {

// Every message is written within this limit, and audio waits no longer for the link to
// acknowledge anything.
inline constexpr base::Duration kWriteLimit = std::chrono::seconds(5);
// The longest message the notes server may send.
inline constexpr std::size_t kReadLimit = 32768;

// An end-of-service signal.
struct EndSignal {};

// What goes to the notes server next, free of I/O: the run's three queues, the slide to resend when
// a connection opens, an end of service not yet known to have arrived, and the order in which they
// go out. It is told what the connection and the run are doing, and says what to do;
// Bridge::connect carries that out. One per run: it outlives its connections.
class Outbox {
 public:
  using Clock = std::chrono::steady_clock;

  // One end of service is written at most this many times in all, so that a server that takes
  // down every connection carrying it does not get it for ever.
  static constexpr int kEndCopies = 4;
  // While an end of service written on the connection is not known to have arrived, the
  // acknowledgements are read at least this often.
  static constexpr base::Duration kAckEvery = std::chrono::milliseconds(250);

  // What the connection's reader has seen.
  enum class Reader {
    kReading,
    kShutdown,       // the server asked the bridge to stop
    kLost,           // the connection failed or was dropped
    kClosedInOrder,  // the server closed it with a closing handshake
    kTooBig,         // a message was over kReadLimit; the connection is still open for our close
  };

  // How things stand when the next action is chosen.
  struct Facts {
    Reader reader = Reader::kReading;
    base::Error stopped;  // why the run is stopping (its context ended), or none
    // The bytes written on the connection that the server's TCP has not acknowledged yet, read
    // just now while the connection lives; unknown when not read. Zero proves that everything
    // written so far has arrived.
    std::optional<std::size_t> unacked;
    // Read with `unacked`: all the bytes written on the connection, and the smoothed round trip
    // (zero when unknown). Audio is paced by them when known.
    std::optional<std::uint64_t> written;
    base::Duration srtt{};
  };

  // The clocks' readings: `mono` times the waits, `wall` stamps a service_ended.
  struct Now {
    Clock::time_point mono;
    base::SysTime wall;
  };

  // The actions.
  struct WriteSlide {
    std::shared_ptr<const events::Slide> slide;
  };
  struct WriteEnd {
    events::ServiceEnded end;
  };
  // Wait until the link can take a chunk, or other work comes, or `deadline`; tell Writable.
  struct WaitWritable {
    Clock::time_point deadline;
  };
  struct WriteChunk {
    audio::Chunk chunk;
  };
  // Close with `code` and `reason`, after writing `end_first` when set (its failure changes
  // nothing); the connection has then ended because of `why`.
  struct Close {
    std::uint16_t code = 1000;
    std::string reason;
    std::optional<events::ServiceEnded> end_first;
    base::Error why;
  };
  // The connection has ended because of `why`: drop it without a close frame.
  struct Fail {
    base::Error why;
  };
  // Nothing to do: wait for the doorbell, and no longer than `until` when set.
  struct Sleep {
    std::optional<Clock::time_point> until;
  };
  using Action = std::variant<WriteSlide, WriteEnd, WaitWritable, WriteChunk, Close, Fail, Sleep>;

  struct Settings {
    bool end_on_exit = false;   // a stop owes the server a service_ended
    bool audio_budget = false;  // audio keeps within the in-flight budget
  };

  // Every item accepted by a queue rings `bell` (may be null).
  Outbox(Settings settings, base::Doorbell* bell);

  // The producers' side, which never waits: false when the queue was full and the item dropped.
  // 64 slides, 20 chunks (2 s of audio), one end of service.
  bool OfferSlide(std::shared_ptr<const events::Slide> s);
  bool OfferEnd();
  bool OfferChunk(audio::Chunk c);

  // A connection has opened with `current` (may be null) on screen: it goes first, instead of the
  // slides that waited, and an owed end of service follows it. Waiting audio and end signals stay.
  void Begin(std::shared_ptr<const events::Slide> current);
  // What to do next. Ask again after carrying it out.
  Action Next(const Facts& facts, Now now);
  // The answer to WaitWritable: whether the link can take a chunk.
  void Writable(bool yes);
  // The connection has ended; `close_answered` when the server answered our close frame, which it
  // does only after reading everything written before it. An end of service it carried that was
  // not acknowledged stays owed, whatever ended the connection.
  void Ended(bool close_answered);
  // The run is stopping at `now`. An end of service signalled and not yet acknowledged, or the one
  // end_on_exit makes due, is owed from here on; says whether one is.
  bool Stop(Now now);

  // A connection is between Begin and Ended.
  bool connected() const { return connected_; }
  // An end of service is owed and may still be sent.
  bool owes_end() const;
  // An end of service written on this connection is not known to have arrived: tell Next what the
  // acknowledgements say.
  bool awaiting_ack() const { return connected_ && owed_ && owed_->on_connection; }
  // Next decides something on the acknowledgements: an end of service awaits them, the budget
  // paces the audio, or audio is about to wait (or waits) for the link, whose acknowledged
  // progress bounds the wait. Elsewhere Facts::unacked may stay unread.
  bool wants_reading() const {
    return awaiting_ack() || settings_.audio_budget ||
           (writable_ != true && (audio_waits_ || !audio_.empty()));
  }

 private:
  // An end of service not known to have arrived.
  struct OwedEnd {
    events::ServiceEnded end;  // every copy carries the first one's time
    int copies = 0;            // written so far, on any connection
    bool on_connection = false;
  };
  // The owed end, written once more on this connection.
  events::ServiceEnded Copy();

  Settings settings_;
  base::Queue<std::shared_ptr<const events::Slide>> slides_;
  base::Queue<audio::Chunk> audio_;
  base::Queue<EndSignal> ended_;

  bool connected_ = false;
  bool stopping_ = false;
  // The start of a connection, still to be written.
  std::shared_ptr<const events::Slide> resend_slide_;
  bool resend_end_ = false;
  std::optional<OwedEnd> owed_;
  // Since when audio waits for the link; work that comes meanwhile does not restart it.
  std::optional<Clock::time_point> audio_waits_;
  // The audio in flight on this connection.
  Budget budget_;
  // The answer to the last WaitWritable, not yet acted on.
  std::optional<bool> writable_;
};

}  // namespace bridge
