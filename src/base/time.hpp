#pragma once

#include <chrono>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// 2026-11-19T21:30:09.5Z.
std::string FormatRFC3339(SysTime t);

}  // namespace base
