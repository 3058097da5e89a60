/*
 * Stamps log lines with local time and writes them to standard error through the raw descriptor,
 * so no stdio buffer holds them back. The same path is offered as a callable sink, beside one that
 * discards its input.
 */
#include "base/log.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>
#include <string>

namespace base {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

void Log(std::string_view line) {
  const std::tm tm = LocalTime(std::time(nullptr));
  // tm_year counts from 1900 and tm_mon from 0.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(line);
  out.push_back('\n');
  // One write per line keeps lines whole.
  (void)WriteAll(2, out);
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
#if defined(_WIN32)
    const int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    const ssize_t n = ::write(fd, text.data(), text.size());
#endif
    if (n < 0) {
      // The interrupted call wrote nothing, so the same text is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // Without progress the loop would never end.
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Logf StdLogf() {
  return [](std::string_view line) { Log(line); };
}

Logf DiscardLogf() {
  return [](std::string_view) {};
}

}  // namespace base
