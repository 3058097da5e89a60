#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Duration = std::chrono::nanoseconds;

// The compact form people read in logs: 612ms, 1.5s, 22.418s, 1m3.5s, 1h0m0s, 0s.
std::string FormatDuration(Duration d);

// `d` rounded to a multiple of `unit`, halves away from zero.
Duration Round(Duration d, Duration unit);

// Parses a sequence of decimal numbers with unit suffixes ("12m30s", "1.5h", "-90s"); units are
// ns, us (or µs), ms, s, m and h. A bare "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace base
