#include "bridge/tracking.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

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

Decision Decide(const propresenter::Current& c, const Selection& sel, bool was_at_end,
                const events::Slide* current, const propresenter::Current* ended_on,
                base::SysTime now) {
  // The screen that ended the service is still the end when it is reported again: after the
  // stream to ProPresenter reconnected, or under another selection.
  if (ended_on && c == *ended_on) return Decision{.what = Decision::Skip{}, .at_end = was_at_end};
  const bool in_sermon =
      c.live && (sel.presentation_uuid.empty() || sel.presentation_uuid == c.presentation_uuid);
  const bool on_end_slide = in_sermon && sel.end_index >= 0 && c.index == sel.end_index;
  // The flag moves before the blank and repeat checks: a blank end marker still arms the end.
  Decision d{.what = Decision::Skip{}, .at_end = on_end_slide};
  if (was_at_end && !on_end_slide) {
    d.what = Decision::End{};
    return d;
  }
  if (!in_sermon) return d;
  auto s = std::make_shared<const events::Slide>(ToSlide(c, now));
  if (!notes::WouldSend(s->text, s->extras)) return d;
  if (current && current->id == s->id) return d;
  d.what = Decision::Send{std::move(s)};
  return d;
}

}  // namespace bridge
