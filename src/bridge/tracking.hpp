#pragma once

#include "base/time.hpp"
#include "events/events.hpp"
#include "propresenter/follower.hpp"

namespace bridge {

// The slide record for what `c` shows, stamped `at`. A slide without an identifier gets one made
// from its text ("h-" and 16 hex digits of its SHA-256), so equal texts count as the same slide.
events::Slide ToSlide(const propresenter::Current& c, base::SysTime at);

}  // namespace bridge
