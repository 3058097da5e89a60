#pragma once

// Windows has neither /dev/fd nor a descriptor limit: the tests that use these are listed in
// tests/windows.cmake.
#if defined(_WIN32)
#else

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace support {

// A script for `sh -c SCRIPT sh FILE` that writes to FILE the numbers of the descriptors the shell
// was started with. It reads /dev/fd, which Linux and macOS both have. The listing holds one more
// descriptor while it runs, the directory being read; each entry is looked at again once that
// one is closed, so only what the shell was given is written. No single quote, so that it can be
// quoted into a script of its own.
inline constexpr const char* kListDescriptors =
    "fds=; for f in /dev/fd/*; do [ -e \"$f\" ] && fds=\"$fds ${f##*/}\"; done; "
    "echo $fds > \"$1\"";

// The numbers written by kListDescriptors to `path`, ascending; empty when there is no file.
inline std::vector<int> ReadDescriptors(const std::string& path) {
  std::ifstream f(path);
  std::vector<int> fds;
  for (int fd; f >> fd;) fds.push_back(fd);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Lowers the descriptor limit so that the next descriptor cannot be had, until destroyed.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = ::open("/dev/null", O_RDONLY);
    ::close(next);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace support

#endif
