#pragma once

#include <memory>
#include <variant>

#include "base/time.hpp"
#include "bridge/config.hpp"
#include "events/events.hpp"
#include "propresenter/follower.hpp"

namespace bridge {

// The slide record for what `c` shows, stamped `at`. A slide without an identifier gets one made
// from its text ("h-" and 16 hex digits of its SHA-256), so equal texts count as the same slide.
events::Slide ToSlide(const propresenter::Current& c, base::SysTime at);

// What a change on screen means for the service.
struct Decision {
  // Nothing to send: not the sermon, a blank slide, or the slide last sent.
  struct Skip {};
  // A new sermon slide: it becomes the slide on screen and goes to the server.
  struct Send {
    std::shared_ptr<const events::Slide> slide;
  };
  // The presenter left the end marker slide: the service has ended, and what shows now is not sent.
  struct End {};

  std::variant<Skip, Send, End> what;
  // The presenter is on the end marker slide now.
  bool at_end = false;
};

// Decides what the change to `c` means under `sel`, given whether the presenter was on the end
// marker (`was_at_end`), the slide last sent (`current`, may be null) and the screen that ended
// the service while nothing else has shown since (`ended_on`, may be null). A new slide is stamped
// `now`. The caller keeps `at_end` for the next change, and `ended_on` until another screen shows.
Decision Decide(const propresenter::Current& c, const Selection& sel, bool was_at_end,
                const events::Slide* current, const propresenter::Current* ended_on,
                base::SysTime now);

}  // namespace bridge
