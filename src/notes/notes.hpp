#pragma once

#include <array>
#include <string_view>

#include "events/events.hpp"

// The tagged lines of a slide's notes ("@verse: John 3:16"), which travel with the slide as its
// extras. What a tag means is up to the notes server; this only collects them.
namespace notes {

// The recognised tag names, all lower case.
inline constexpr std::array<std::string_view, 4> Tags = {"expand", "verse", "link", "blank"};

// Whether `name` is one of Tags, exactly.
bool allowed(std::string_view name);

// The tags found in `notes`: one entry per tag name, repeated tags joined with "\n" in line order.
// Empty when there are none; any text is accepted.
events::Extras Extract(std::string_view notes);

// Whether a slide with `text` and `extras` is worth sending: its text is not blank, or it carries
// at least one extra (even one with empty text).
bool WouldSend(std::string_view text, const events::Extras& extras);

}  // namespace notes
