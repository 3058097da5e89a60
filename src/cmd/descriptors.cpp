#include "cmd/descriptors.hpp"

#if defined(_WIN32)
#else
#include <sys/resource.h>
#endif

#include <algorithm>

namespace cmd {

#if defined(_WIN32)

// Windows limits a process's sockets and handles by memory alone: nothing to raise.
std::uint64_t RaiseDescriptorLimit(std::uint64_t cap) {
  return cap;
}

#else

std::uint64_t RaiseDescriptorLimit(std::uint64_t cap) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // RLIM_INFINITY is the largest value, so an unlimited hard limit gives the cap.
  const rlim_t want = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(cap));
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    // Refused (a system maximum below the cap): the limit stays as it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

#endif

}  // namespace cmd
