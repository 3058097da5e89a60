#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace base {

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(line);
  out.push_back('\n');
  // One write per line keeps lines whole; retry only what a signal or a short write left over.
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Logf StdLogf() {
  return [](std::string_view line) { Log(line); };
}

Logf DiscardLogf() {
  return [](std::string_view) {};
}

}  // namespace base
