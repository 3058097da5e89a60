#pragma once

#include <ctime>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace base {

// A log sink that takes one finished line (no trailing line feed).
using Logf = std::function<void(std::string_view line)>;

// `t` on this computer's calendar and clock, as the log shows it.
std::tm LocalTime(std::time_t t);

// Writes `line` to standard error with the local "YYYY/MM/DD HH:MM:SS " prefix, in one write.
void Log(std::string_view line);

// Writes all of `text` to the standard stream `fd` (1 or 2), retrying what a signal or a short
// write left over. Returns false when the stream refused it.
bool WriteAll(int fd, std::string_view text);

// The process logger as a Logf.
Logf StdLogf();

// A Logf that drops everything.
Logf DiscardLogf();

template <class... Args>
void Logfmt(const Logf& logf, fmt::format_string<Args...> f, Args&&... args) {
  if (logf) logf(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
