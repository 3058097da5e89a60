#include "bridge/tracking.hpp"

#include <openssl/sha.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bridge.hpp"
#include "notes/notes.hpp"

namespace bridge {

events::Slide ToSlide(const propresenter::Current& c, base::SysTime at) {
  events::Slide s;
  if (!c.uuid.empty()) {
    s.id = c.uuid;
  } else {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), digest);
    s.id = "h-";
    for (int i = 0; i < 8; ++i) s.id += fmt::format("{:02x}", digest[i]);
  }
  s.index = c.index;
  s.text = c.text;
  s.presentation = c.presentation;
  s.extras = notes::Extract(c.notes);
  s.at = at;
  return s;
}

void Bridge::onChange(const propresenter::Current& c) {
  const Selection sel = cfg_.selection ? cfg_.selection() : Selection{};
  const bool in_sermon =
      c.live && (sel.presentation_uuid.empty() || sel.presentation_uuid == c.presentation_uuid);
  const bool on_end_slide = in_sermon && sel.end_index >= 0 && c.index == sel.end_index;

  const bool was_at_end = at_end_;
  at_end_ = on_end_slide;
  if (was_at_end && !on_end_slide) {
    // Leaving the end marker ends the service; what is shown now is not sent, and a reconnection
    // must not resend the last slide.
    current_.reset();
    cfg_.logf("end of service (moved past the end marker)");
    ended_.TryPush(EndSignal{});
    raise(Event{.kind = EventKind::kEnded});
    return;
  }
  if (!in_sermon) return;

  auto s = std::make_shared<const events::Slide>(ToSlide(c, std::chrono::system_clock::now()));
  if (!notes::WouldSend(s->text, s->extras)) return;
  if (current_ && current_->id == s->id) return;
  current_ = s;
  base::Logfmt(cfg_.logf, "slide #{} {}", s->index, base::QuoteN(s->text, 50));
  raise(Event{.kind = EventKind::kSlide, .slide = s});
  slides_.TryPush(*s);
}

}  // namespace bridge
